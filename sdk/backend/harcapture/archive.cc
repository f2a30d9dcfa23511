/*
 * Writes captured entries as HAR JSON by appending to one string, without a JSON library.
 * ArchiveJSON reserves room and sends each entry through WriteEntry, which calls the request and
 * response writers; their text values all end up in AppendJSONString. That function and
 * jsonEscapedLen share one byte class table and one UTF-8 decoder, so the length counted for a
 * text equals the length written. A change to the escape rules has to be made in both, or the size
 * bound of the buffer stops matching the output.
 */
#include "sdk/backend/harcapture/archive.h"

#include <array>
#include <charconv>
#include <cmath>

namespace sdk::backend::harcapture {
namespace {

// Per ASCII byte: 0 copied as is, 1 two-character escape, 2 \u00XX; bytes
// from 0x80 on start a UTF-8 sequence (3).
constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = 2;
  // Has to run after the control range: \b, \t, \n, \f and \r lie in it and move from class 2 to
  // the shorter class 1 here.
  for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) t[c] = 1;
  // Escaped like HTML-safe encoders do, so the archive can sit in a page.
  for (int c : {'<', '>', '&'}) t[c] = 2;
  for (int c = 0x80; c < 0x100; c++) t[c] = 3;
  return t;
}
constexpr auto kClass = MakeClasses();

// Length of the valid UTF-8 sequence at s[i], 0 when invalid; cp gets its
// code point.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so a sequence
  // that begins with one of them is invalid.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Well-formed bytes can still encode a forbidden value: E0 9F BF gives 0x7FF, overlong for three
  // bytes, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the end of
  // Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// JSON has no NaN or infinity, so those become 0. std::to_chars gives the shortest text that reads
// back as the same value and ignores the locale, so the decimal separator is a point everywhere.
void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, the smallest 64-bit integer, takes 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The key is copied without escaping, so it must be a plain literal, as it is for the callers
// here.
void Key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}

void Str(std::string& out, std::string_view k, std::string_view v) {
  Key(out, k);
  AppendJSONString(out, v);
}

void Pairs(std::string& out, std::string_view k, const std::vector<NameValue>& list) {
  Key(out, k);
  out += '[';
  for (std::size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    out += '{';
    Str(out, "name", list[i].name);
    out += ',';
    Str(out, "value", list[i].value);
    out += '}';
  }
  out += ']';
}

void WriteRequest(std::string& out, const sdkHARRequest& r) {
  out += '{';
  Str(out, "method", r.method);
  out += ',';
  Str(out, "url", r.url);
  out += ',';
  Str(out, "httpVersion", r.httpVersion);
  out += ',';
  Pairs(out, "headers", r.headers);
  out += ',';
  Pairs(out, "queryString", r.queryString);
  out += ',';
  Pairs(out, "cookies", r.cookies);
  // Each optional member brings its own leading comma, so leaving it out does not leave a stray
  // one behind.
  if (r.postData) {
    out += ',';
    Key(out, "postData");
    out += '{';
    Str(out, "mimeType", r.postData->mimeType);
    out += ',';
    Str(out, "text", r.postData->text);
    if (!r.postData->encoding.empty()) {
      out += ',';
      Str(out, "encoding", r.postData->encoding);
    }
    out += '}';
  }
  out += ',';
  Key(out, "bodySize");
  AppendInt(out, r.bodySize);
  out += ',';
  Key(out, "headersSize");
  AppendInt(out, r.headersSize);
  out += '}';
}

void WriteResponse(std::string& out, const sdkHARResponse& r) {
  out += '{';
  Key(out, "status");
  AppendInt(out, r.status);
  out += ',';
  Str(out, "statusText", r.statusText);
  out += ',';
  Str(out, "httpVersion", r.httpVersion);
  out += ',';
  Pairs(out, "headers", r.headers);
  out += ',';
  Pairs(out, "cookies", r.cookies);
  out += ',';
  Key(out, "content");
  out += '{';
  Key(out, "size");
  AppendInt(out, r.content.size);
  out += ',';
  Str(out, "mimeType", r.content.mimeType);
  out += ',';
  Str(out, "text", r.content.text);
  if (!r.content.encoding.empty()) {
    out += ',';
    Str(out, "encoding", r.content.encoding);
  }
  out += "},";
  Str(out, "redirectURL", r.redirectURL);
  out += ',';
  Key(out, "bodySize");
  AppendInt(out, r.bodySize);
  out += ',';
  Key(out, "headersSize");
  AppendInt(out, r.headersSize);
  out += '}';
}

void WriteEntry(std::string& out, const sdkHAREntry& e) {
  out += '{';
  Str(out, "startedDateTime", e.startedDateTime);
  out += ',';
  Key(out, "time");
  AppendNumber(out, e.time);
  out += ',';
  Key(out, "request");
  WriteRequest(out, e.request);
  out += ',';
  Key(out, "response");
  WriteResponse(out, e.response);
  // The format expects a cache object in an entry, and the records hold no data for one, so it is
  // written empty.
  out += ",\"cache\":{},";
  Key(out, "timings");
  out += '{';
  Key(out, "send");
  AppendNumber(out, e.timings.send);
  out += ',';
  Key(out, "wait");
  AppendNumber(out, e.timings.wait);
  out += ',';
  Key(out, "receive");
  AppendNumber(out, e.timings.receive);
  out += '}';
  if (!e.comment.empty()) {
    out += ',';
    Str(out, "comment", e.comment);
  }
  out += '}';
}

}  // namespace

// Copies unescaped bytes in runs instead of one by one. For a"b, the quote at index 1 first
// flushes a, then writes the escape and sets run to 2; the last append copies b.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char cls = kClass[c];
    if (cls == 0) {
      i++;
      continue;
    }
    if (cls == 3) {
      char32_t cp = 0;
      std::size_t n = DecodeUTF8(s, i, cp);
      // U+2028 and U+2029 are valid in JSON but ended a line in older JavaScript string literals,
      // so they are escaped too.
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendHex4(out, n == 0 ? 0xFFFD : cp);
      i += n == 0 ? 1 : n;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (cls == 1) {
      out += '\\';
      switch (c) {
        case '\b':
          out += 'b';
          break;
        case '\t':
          out += 't';
          break;
        case '\n':
          out += 'n';
          break;
        case '\f':
          out += 'f';
          break;
        case '\r':
          out += 'r';
          break;
        default:
          out += static_cast<char>(c);
          break;
      }
    } else {
      AppendHex4(out, c);
    }
    i++;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

std::int64_t jsonEscapedLen(std::string_view s) {
  // Starts with the two quotes. The text a"< counts 2 + 1 + 2 + 6 = 11.
  std::int64_t n = 2;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char cls = kClass[static_cast<unsigned char>(s[i])];
    if (cls == 0) {
      n += 1, i += 1;
    } else if (cls == 1) {
      n += 2, i += 1;
    } else if (cls == 2) {
      n += 6, i += 1;
    } else {
      char32_t cp = 0;
      std::size_t len = DecodeUTF8(s, i, cp);
      if (len == 0) {
        n += 6, i += 1;
      } else {
        n += (cp == 0x2028 || cp == 0x2029) ? 6 : static_cast<std::int64_t>(len);
        i += len;
      }
    }
  }
  return n;
}

std::string ArchiveJSON(const std::vector<EntryPtr>& entries) {
  // Only a hint to avoid repeated growth: if escaping or many headers need more, the string still
  // grows.
  std::size_t estimate = 256;
  for (const auto& e : entries) {
    estimate += 2048 + static_cast<std::size_t>(e->payloadSize) + e->request.url.size();
  }
  std::string out;
  out.reserve(estimate);
  out += R"({"log":{"version":"1.2","creator":{"name":"plinthkit","version":"1.0"},"entries":[)";
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out += ',';
    WriteEntry(out, *entries[i]);
  }
  out += "]}}";
  return out;
}

}  // namespace sdk::backend::harcapture
