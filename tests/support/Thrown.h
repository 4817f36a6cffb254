#pragma once

#include <cstdint>

#include <gtest/gtest.h>

namespace UlmaroTest {

// The exception of class E that call throws; a failure of the test, and E(0),
// when it throws none.
template <class E, class Call>
E thrownBy(Call call) {
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return E(0);
}

// The code of the exception of class E that call throws; noneCode when it
// throws none.
template <class E, class Call>
int32_t thrownCode(Call call, int32_t noneCode = -1) {
    try {
        call();
    } catch (const E& e) {
        return e.getCode();
    }
    return noneCode;
}

}  // namespace UlmaroTest
