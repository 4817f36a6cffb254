/*
 * Sets a token's bytes and its validity flag in one call.
 */
#include "common/Token.h"

namespace Ulmaro {

void Token::set(const std::string& text, bool valid) {
    text_ = text;
    valid_ = valid;
}

}  // namespace Ulmaro
