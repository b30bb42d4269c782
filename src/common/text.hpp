// Small text helpers shared by every module: quoting, HTML escaping,
// masking of passwords in addresses, and base64.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common {

// The text in double quotes with backslash escapes, as "%q" shows it:
// \a \b \f \n \r \t \v \\ \" for those bytes, \xHH for other control bytes
// and bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for code points
// that are not printable; printable Unicode stands as it is.
std::string Quote(std::string_view text);

// How an HTML escaper writes the double quote: the navigation bar and most
// pages write "&#34;", the detail pages "&quot;".
enum class QuoteStyle { Numeric, Named };

// Replaces & ' < > and " with character references ("&amp;", "&#39;",
// "&lt;", "&gt;", and "&#34;" or "&quot;").
std::string HtmlEscape(std::string_view text, QuoteStyle quote = QuoteStyle::Numeric);

// A database address fit to show or log, in every form libpq takes: the
// password of a URL's user info ("postgres://user:secret@host/db"), the value
// of each "password" or "sslpassword" query parameter
// ("postgres://u@h/db?sslpassword=secret", also with a percent-encoded name)
// and of each such pair of a keyword connection string
// ("host=h password='a b'") become "xxxxx". Anything else, a SQLite path
// among them, comes back unchanged.
std::string MaskPassword(std::string_view address);

// A message about `address` fit to show or log, such as libpq's error text,
// which may quote the whole address or a piece of it: the address stands
// masked, and so does every quoted piece of it that touches its password and
// the password itself wherever it stands as a word.
std::string MaskPasswordIn(std::string_view message, std::string_view address);

// Whether `text` reads as a libpq keyword connection string
// ("host=h dbname=d"): every word a key=value pair, in libpq's quoting, and
// at least one key one that libpq knows, in any letter case.
bool IsKeywordConnectionString(std::string_view text);

// `bytes` in standard base64 (RFC 4648 alphabet, with padding).
std::string Base64Encode(std::string_view bytes);

}  // namespace vesk::common
