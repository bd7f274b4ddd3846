// Bounds on JSON text before it reaches a recursive parser.
//
// Boost.PropertyTree's JSON reader recurses once per nested array or object, without a limit: a
// damaged or hostile file of a few hundred kilobytes of '[' overflows the stack of any reader. The
// files we read (a recording's description, the viewer's settings) are a few kilobytes deep in
// three or four levels, so text is checked against generous bounds first and refused above them.
//
// Header-only: the SDK and the viewer use the same check.
#pragma once

#include <cstddef>
#include <string>

namespace vsk::json {

// Largest JSON file we read, and deepest nesting of arrays and objects in it.
constexpr std::size_t MAX_TEXT_BYTES = 1u << 20; // 1 MiB
constexpr unsigned MAX_DEPTH = 16;

// True when `text` is at most `maxBytes` long and its arrays and objects nest at most `maxDepth`
// deep (brackets inside strings, escaped quotes included, do not count). Otherwise false, with
// `why` telling which bound was passed. Says nothing about whether the text is valid JSON.
inline bool withinLimits(const std::string& text, std::string& why, std::size_t maxBytes = MAX_TEXT_BYTES,
                         unsigned maxDepth = MAX_DEPTH) {
    if (text.size() > maxBytes) {
        why = "larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    unsigned depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                why = "nested deeper than " + std::to_string(maxDepth) + " levels";
                return false;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace vsk::json
