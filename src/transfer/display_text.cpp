#include "transfer/display_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace lobbit {

std::string firstChars(const std::string& text, int n) {
    if (n <= 0) return {};
    // Fast path: when the first n + 1 bytes are ASCII without a carriage return, each of the
    // first n bytes is a character of its own.
    const std::size_t look = std::min(text.size(), static_cast<std::size_t>(n) + 1);
    bool ascii = true;
    for (std::size_t i = 0; i < look; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        ascii = ascii && ch < 0x80 && ch != '\r';
    }
    if (ascii) return text.substr(0, static_cast<std::size_t>(n));
    // Segments the UTF-8 in place and only as far as the n-th boundary: a long text costs
    // neither a converted copy nor a pass over all of it.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return text;
    it->setText(ut.get(), status);
    if (U_FAILURE(status)) return text;
    int32_t end = it->first();
    for (int k = 0; k < n; ++k) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string displayNameFrom(const std::string& raw) {
    std::string clean = raw;
    for (char& ch : clean)
        if (ch == '|' || ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    return firstChars(clean, kMaxNameChars);
}

}  // namespace lobbit
