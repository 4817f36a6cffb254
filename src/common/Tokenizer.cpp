/*
 * Steps through the text one token at a time, asking the searcher where each token ends and
 * counting the line feeds in the bytes it passes.
 */
#include "common/Tokenizer.h"

#include <algorithm>
#include <new>

namespace Ulmaro {

Tokenizer::Tokenizer(const std::string& text, const StringSearcher* searcher) : text_(text), searcher_(searcher) {}

bool Tokenizer::getNextToken(Token& token) {
    if (searcher_ == nullptr || position_ >= text_.size()) return false;
    bool valid = false;
    size_t end = searcher_->findTokenEnd(text_, valid, position_, text_.size() - position_);
    // When no end is found, or the end lies past the text, the rest of the text becomes the token.
    if (end == StringSearcher::kNoIndex || end > text_.size()) end = text_.size();
    // An end that does not move forward stops the walk, so no searcher can hold a caller in an
    // endless loop.
    if (end <= position_) return false;
    previousPosition_ = position_;
    position_ = end;
    linesBeforePrevious_ = linesBeforePosition_;
    linesBeforePosition_ += static_cast<int32_t>(std::count(text_.begin() + static_cast<ptrdiff_t>(previousPosition_),
                                                            text_.begin() + static_cast<ptrdiff_t>(position_), '\n'));
    try {
        token.set(text_.substr(previousPosition_, end - previousPosition_), valid);
    } catch (const std::bad_alloc&) {
        // The position still moves on, so a caller's loop always ends; the
        // token keeps what it held.
    }
    return true;
}

}  // namespace Ulmaro
