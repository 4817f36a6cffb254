#pragma once

#include <string>

namespace Ulmaro {

// One token of a text: its bytes and whether it means anything (a run of
// blanks does not). A new token is empty and not valid.
class Token {
public:
    Token() = default;
    virtual ~Token() = default;

    const std::string& getText() const { return text_; }
    bool isValid() const { return valid_; }
    void set(const std::string& text, bool valid);

private:
    std::string text_;
    bool valid_ = false;
};

}  // namespace Ulmaro
