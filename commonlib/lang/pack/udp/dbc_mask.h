// Hides database passwords in connection texts before they leave the agent.
//
// The masker edits the text in place and touches nothing but the secrets:
// every other setting keeps its bytes and its place.
//
// - Settings whose key is "password" or "pwd" (any letter case, blanks
//   allowed around "=") get the value "#". A key counts only where a setting
//   can begin: at the start, or after ";", ":", ",", white space, or the "?"
//   or "&" of a URL query.
// - A value that begins with a quote (' or ", or the "{" of braced values,
//   closed by "}") is masked whole, up to its closing quote (a doubled quote
//   or a backslash-escaped one does not close it) and on to the end of its
//   setting; an unclosed quote masks to the end of the text.
// - A URL query parameter's value ("?password=p&ssl=1") runs to the next
//   "&", ";" or white space.
// - An unquoted value runs to the next ";" when the text holds a ";"
//   outside quoted values (semicolon-separated settings, whose values may
//   hold blanks), else to the next white space (blank-separated settings).
// - URL user information ("scheme://user:secret@host", or a whole text of
//   the form "user:secret@host") has its secret masked.
//
// Masking is idempotent: a masked text is left as it is.
#pragma once

#include <string>

namespace vondle::udp {

// Returns whether anything was changed. Never allocates: a secret of at
// least one byte becomes the one-byte mask, so the text only shrinks.
bool MaskDbcPassword(std::string& text);

}  // namespace vondle::udp
