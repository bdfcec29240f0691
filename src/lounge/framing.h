// Framing of bind-channel bodies: back-to-back frames, each a decimal length line ended by "\n"
// and then that many characters of payload. Plain C++ over the text's code units (one unit per
// character, as a Python str stores them), with no Python in it; what a payload means, and how a
// length line that needs the host's int() reads, is left to the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kovrel::lounge::framing {

enum class LengthKind {
    Value,       // a length that int(line.strip()) gives too
    NotANumber,  // int(line.strip()) would refuse the line
    AskHost,     // only the host's int() can tell (sign, underscores, non-ASCII, many digits)
};

struct Length {
    LengthKind kind;
    size_t value;
};

// The ASCII characters str.strip() and int() treat as whitespace.
constexpr bool is_ascii_space(uint32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

// Up to this many digits the value fits in size_t and no host limit on digit strings applies.
constexpr ptrdiff_t kMaxPlainDigits = 18;

// Reads the line [begin, end) (without its line feed) as int(line.strip()) would, where that can
// be decided without the host.
template <class Ch>
Length read_length(const Ch *begin, const Ch *end) {
    for (const Ch *p = begin; p != end; ++p)
        if (static_cast<uint32_t>(*p) >= 0x80)
            return {LengthKind::AskHost, 0};
    while (begin != end && is_ascii_space(*begin))
        ++begin;
    while (end != begin && is_ascii_space(end[-1]))
        --end;
    if (begin == end)
        return {LengthKind::NotANumber, 0};
    bool plain = true;
    for (const Ch *p = begin; p != end; ++p) {
        const uint32_t c = *p;
        if (c >= '0' && c <= '9')
            continue;
        if (c == '+' || c == '-' || c == '_')
            plain = false;
        else
            return {LengthKind::NotANumber, 0};  // letters, inner blanks, JSON: never an int
    }
    if (!plain || end - begin > kMaxPlainDigits)
        return {LengthKind::AskHost, 0};
    size_t value = 0;
    for (const Ch *p = begin; p != end; ++p)
        value = value * 10 + (static_cast<uint32_t>(*p) - '0');
    return {LengthKind::Value, value};
}

template <class Ch>
const Ch *find_newline(const Ch *begin, const Ch *end) {
    if constexpr (sizeof(Ch) == 1) {
        return static_cast<const Ch *>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
    } else {
        const Ch *p = std::find(begin, end, static_cast<Ch>('\n'));
        return p == end ? nullptr : p;
    }
}

// Walks the frames of text[0, size) in order and calls on_frame(start, length) with each payload's
// position (a payload is cut short where the text ends). host_length(begin, end) reads the length
// lines that read_length leaves to the host: a length, or nothing to skip the line (as for a line
// that is not a number, or a negative one).
//
// Every step moves the cursor past at least one line feed, so the walk always ends.
template <class Ch, class HostLength, class OnFrame>
void scan(const Ch *text, size_t size, HostLength &&host_length, OnFrame &&on_frame) {
    size_t i = 0;
    while (i < size) {
        const Ch *nl = find_newline(text + i, text + size);
        if (!nl)
            return;
        const size_t line_end = static_cast<size_t>(nl - text);
        const size_t start = line_end + 1;
        const Length length = read_length(text + i, nl);
        std::optional<size_t> n;
        if (length.kind == LengthKind::Value)
            n = length.value;
        else if (length.kind == LengthKind::AskHost)
            n = host_length(i, line_end);
        if (!n) {
            i = start;
            continue;
        }
        const size_t take = std::min(*n, size - start);
        i = start + take;
        on_frame(start, take);
    }
}

}  // namespace kovrel::lounge::framing
