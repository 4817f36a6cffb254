/*
 * Runs a piece of work on a new pthread with an explicitly sized stack and blocks until it ends,
 * so deep recursion hits a small limit quickly.
 */
#include "support/SmallStack.h"

#include <pthread.h>

#include "platform/ThreadControl.h"

namespace UlmaroTest {

namespace {

// Entry point for pthread_create: the argument is the caller's std::function, still alive because
// the caller joins before returning.
void* runWork(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

bool runOnSmallStack(const std::function<void()>& work, size_t stackBytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                         pthread_create(&thread, &attributes, &runWork,
                                        const_cast<void*>(static_cast<const void*>(&work))) == 0;
    pthread_attr_destroy(&attributes);
    // False both when the thread could not start and when the join fails; thread is read only once
    // started.
    return started && pthread_join(thread, nullptr) == 0;
}

bool runOnConnectionStack(const std::function<void()>& work) {
    return runOnSmallStack(work, Ulmaro::Platform::ThreadControl::kConnectionStackBytes);
}

}  // namespace UlmaroTest
