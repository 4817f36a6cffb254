/*
 * The default text hooks do nothing, so a stream overrides only the ones it needs.
 */
#include "corelib/PrimitiveStream.h"

namespace UlmaroCorelib {

void PrimitiveStream::onWriteWideText(const std::u16string&) {}
void PrimitiveStream::onWriteText(const std::string&) {}
void PrimitiveStream::onReadWideText(const std::u16string&) {}
void PrimitiveStream::onReadText(const std::string&) {}

}  // namespace UlmaroCorelib
