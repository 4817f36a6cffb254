#include "common/Tokenizer.h"

#include <algorithm>
#include <new>

namespace Ulmaro {

Tokenizer::Tokenizer(const std::string& text, const StringSearcher* searcher) : text_(text), searcher_(searcher) {}

bool Tokenizer::getNextToken(Token& token) {
    if (searcher_ == nullptr || position_ >= text_.size()) return false;
    bool valid = false;
    size_t end = searcher_->findTokenEnd(text_, valid, position_, text_.size() - position_);
    if (end == StringSearcher::kNoIndex || end > text_.size()) end = text_.size();
    if (end <= position_) return false;
    previousPosition_ = position_;
    position_ = end;
    try {
        token.set(text_.substr(previousPosition_, end - previousPosition_), valid);
    } catch (const std::bad_alloc&) {
        // The position still moves on, so a caller's loop always ends; the
        // token keeps what it held.
    }
    return true;
}

int32_t Tokenizer::getLine() const {
    return 1 + static_cast<int32_t>(std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(position_), '\n'));
}

}  // namespace Ulmaro
