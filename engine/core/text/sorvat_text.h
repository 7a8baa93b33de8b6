// Text as every part of sorvat handles it: UTF-8 checked one way, bad bytes
// repaired one way, JSON strings quoted one way and texts shown on a
// terminal one way. It depends on nothing, so the engine, the library, the
// store, the tool and the application all use the same rules.
//
// UTF-8 here is the strict form: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing past U+10FFFF, no lead bytes C0, C1 or F5..FF.
// A NUL byte is a character like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvat::text {

// U+FFFD REPLACEMENT CHARACTER as UTF-8.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence at s[at] (1 to 4), its code point in *cp;
// 0 when no valid sequence starts there (also one cut short by the end).
size_t sequence_at(std::string_view s, size_t at, uint32_t *cp = nullptr);

// Where no valid sequence starts at s[at]: how many bytes one U+FFFD
// replaces, the longest start of a sequence that could still have been
// valid, or one byte (the maximal subpart, as Unicode recommends).
size_t bad_run_at(std::string_view s, size_t at);

bool valid_utf8(std::string_view s);

// Where the character holding byte s[at] starts: at, stepped back over
// continuation bytes (for cutting a text without splitting a character).
size_t character_start(std::string_view s, size_t at);

// The text with each maximal subpart of bad bytes replaced by one U+FFFD;
// valid text comes back as it is.
std::string repaired(std::string_view s);

// ASCII letters folded to lower case, every other byte as it is (protocol
// names, header fields, host names).
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool equal_ascii_nocase(std::string_view a, std::string_view b);
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix);

// Decimal numbers written whole: digits only (a sign first for the signed
// form), nothing around them, and in range; none otherwise.
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<int32_t> parse_int32(std::string_view s);

// Writes code point cp (at most U+10FFFF) as UTF-8 into out (room for 4);
// returns the length.
size_t encode_utf8(uint32_t cp, char *out);
// Appends code point cp as UTF-8.
void append_utf8(std::string &out, uint32_t cp);

// A JSON string literal of the repaired text: quote and backslash escaped,
// \b \f \n \r \t, the other control characters below U+0020 as \u00xx
// (lowercase), everything else as its UTF-8 bytes.
std::string json_quoted(std::string_view s);

// A path's bytes as text, one to one: a path whose bytes are UTF-8 goes as
// it is; a byte that is not part of valid UTF-8 goes as the private-use
// character U+10FE00 + byte (U+10FE80..U+10FEFF), and every byte of a
// character of that range itself likewise, so that `path_bytes` gives the
// same bytes back. The page shows paths in this form, and stored files hold
// them in it: JSON strings are text, and a repaired path names another file.
std::string path_text(std::string_view bytes);
std::string path_bytes(std::string_view text);

// JSON text of a number: the shortest that reads back the same, a whole
// number keeping ".0" (12.0), an exponent without plus sign or leading zeros
// (1e21, 1e-7), null for a value JSON cannot hold.
std::string json_number(double value);

// The text made safe to show on a terminal: control characters (C0, DEL)
// and bytes of no valid sequence as "\xNN", C1 controls as "\u00NN", so a
// crafted name cannot move the cursor, change colours or retitle the
// terminal. With keep_lines, line ends and tabs stay as they are.
std::string terminal_safe(std::string_view s, bool keep_lines = false);

}  // namespace sorvat::text
