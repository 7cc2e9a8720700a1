// Hides the secrets of connection texts before they leave the agent.
//
// Connection texts (database connection strings, DSNs, URLs, and the error
// messages that quote them) reach the collection server and the logs, so
// everything the agent forwards of them goes through this masker first. The
// masker edits a text in place in one pass with a read and a write cursor,
// and touches nothing but the secrets: every other setting keeps its bytes
// and its place. A secret of one byte or more becomes the one byte "#"; an
// empty value ("password=", "password=''") stays as it is.
//
// What counts as a secret:
// - The value of every key whose name is or ends in "password", "passwd" or
//   "pwd", in any letter case ("PWD", "sslpassword", "OldPassword"), with
//   blanks allowed around "=". A key is a run of letters, digits and "_";
//   any other byte before it is a boundary (";", "(", a quote, "-", ".",
//   NUL, the bytes of a no-break space or a byte-order mark). Keys are found
//   inside the values of other settings too, also in quoted ones
//   ("Extended Properties='...;Password=x'").
// - The secret of URL user information: after "://" the authority runs to
//   the first "/" or white space, and the secret from the first ":" to the
//   last "@" before that end ("postgres://app:Zq;X9s@db1/app").
// - A leading "user:secret@" before any "=", ";", "/" or white space, with
//   or without anything after it ("app:S3cr@tcp(db1:3306)/app?x=1"); not in
//   a text that begins with "jdbc:", where the colons follow driver names.
// - The slash form "user/secret@db" at a setting start (the start, after
//   ";", white space or "=", and after "jdbc:oracle:<driver>:"), where the
//   user holds no blank, "/", "@", "=", ";" or ":"; the secret runs to the
//   last "@" before white space, ";" or "=".
//
// Where a value ends is chosen per setting, by what stands before its key:
// - After "?" or "&" (a URL query parameter): at the next "&" or "#".
// - After ";" (a ";"-separated list): at the next ";", or earlier at white
//   space that is followed by another "key=" (so that a ";" inside a
//   blank-separated text cannot swallow the settings after it).
// - After a blank that follows another setting's value (a blank-separated
//   list, libpq style): at white space followed by "key=", or at the end;
//   ";" is an ordinary byte there and a backslash escapes the next byte.
// - Otherwise (the first setting): as after ";", except that it is read as
//   blank-separated where the ";" reading leaves a blank-separated list
//   behind: an empty value before a ";" that is not followed by "key="
//   ("password=;S3cr host=db1"), a ";" whose next setting holds a
//   blank-separated "key=" in its value ("password=a;b=c host=db1"), or a
//   ";" whose next key has a blank in it and is not one of the spaced keys
//   of ";" lists such as "Data Source" ("password=Zq;X9s host=db1").
// Every unquoted value also ends at a line break.
//
// Quoted values are masked whole, with whatever follows the closing quote
// up to the end of their setting: braces close at "}" and escape it by
// doubling ("{a}}b}"); ' and " escape by doubling in ";"-separated lists
// and by backslash in blank-separated ones (where only ' quotes); a first
// setting takes the longer of the two readings. An unclosed quote masks to
// the end of its text.
//
// Masking is idempotent (a masked text comes back unchanged) and never
// grows a text. Its cost is linear in the length of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vondle::udp {

// Masks text in place; returns whether anything changed. Never allocates.
bool MaskDbcPassword(std::string& text);

// Masks the n bytes at p in place and returns their new count (at most n).
size_t MaskDbcPassword(char* p, size_t n);

// Masks the connection text dbc, and message (an error text that may quote
// it) as well: where message quotes dbc as it was, the quote takes the
// masked form, and message is then masked as a text of its own.
void MaskDbcAndMessage(std::string& dbc, std::string& message);

// A masked copy of text, for diagnostic texts of records that may not have
// been through their post-read step.
std::string MaskedCopy(std::string_view text);

// Masks each sep-separated field of text as a text of its own (for answers
// that pack connection texts into records), keeping the separators.
bool MaskDbcFields(std::string& text, char sep);

}  // namespace vondle::udp
