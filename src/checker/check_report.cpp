/*
 * Renders one FileResult as a line of JSON by appending to strings. Small renderers turn each
 * value into finished JSON text, and field joins them with names and commas, so text has to pass
 * through jsonString before it reaches field. What was not found out appears as null or an empty
 * array rather than being left out, so every result has the same keys in the same order.
 */
#include "checker/check_report.h"

namespace tarvelmint::checker {

namespace {

// The length of the well-formed UTF-8 sequence at the start of text, or 0.
std::size_t sequenceLength(std::string_view text) {
  // Without the cast, a byte such as 0xc3 would be negative where char is signed, and the range
  // tests would fail.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto within = [&](std::size_t i, unsigned low, unsigned high) {
    // The size is tested first, so a sequence cut off by the end of the text gives 0 instead of a
    // read past it.
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  // Reads without a size test, so text must not be empty; the loop in jsonString sees to that.
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return within(1, 0x80, 0xbf) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    // No overlong forms (E0) and no surrogates (ED).
    const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;
    // For example, ED A0 80 would decode to the surrogate U+D800, so the second byte may go up to
    // 9F only.
    const unsigned high = lead == 0xed ? 0x9f : 0xbf;
    return within(1, low, high) && within(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    // No overlong forms (F0) and nothing beyond U+10FFFF (F4).
    const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
    // F4 90 80 80 would be U+110000, one past the last code point.
    const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;
    return within(1, low, high) && within(2, 0x80, 0xbf) && within(3, 0x80, 0xbf) ? 4 : 0;
  }
  // Left over are stray continuation bytes (80 to BF), C0 and C1, and F5 to FF, none of which can
  // start a sequence.
  return 0;
}

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

std::string boolean(bool value) {
  return value ? "true" : "false";
}

// render runs only on a value that is set, and must return finished JSON text.
template <class T, class Render>
std::string orNull(const std::optional<T>& value, Render render) {
  return value ? render(*value) : "null";
}

std::string kindText(ChecksumKind kind) {
  return jsonString(kind == ChecksumKind::crc32 ? "crc32" : "sum32");
}

std::string orderText(const std::optional<ByteOrder>& order) {
  // An order no checksum told is "either"; null is kept for a result without a layout.
  if (!order) return jsonString("either");
  return jsonString(*order == ByteOrder::big ? "big" : "little");
}

std::string verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return jsonString("ok");
    case Verdict::bad:
      return jsonString("bad");
    case Verdict::ambiguous:
      return jsonString("ambiguous");
    case Verdict::unconfirmed:
      return jsonString("unconfirmed");
    case Verdict::unchecked:
      return jsonString("unchecked");
    // Leaves the switch for the shared return below, so a value outside the enumerators also gives
    // "error".
    case Verdict::error:
      break;
  }
  return jsonString("error");
}

std::string nameTextText(NameText state) {
  switch (state) {
    case NameText::ok:
      return jsonString("ok");
    case NameText::disagrees:
      return jsonString("disagrees");
    case NameText::notChecked:
      break;
  }
  return jsonString("not checked");
}

// Adds "name":value, with the comma before every field but the first.
void field(std::string& object, std::string_view name, const std::string& value) {
  // The object must already hold its opening brace: size 1 means no field yet, so no comma.
  object += object.size() > 1 ? ",\"" : "\"";
  object += name;
  object += "\":";
  object += value;
}

std::string layoutObject(const LayoutFacts& layout) {
  std::string object = "{";
  field(object, "kind", kindText(layout.kind));
  field(object, "section", number(layout.section));
  field(object, "any_section", boolean(layout.anySection));
  field(object, "order", orderText(layout.order));
  field(object, "trailer", boolean(layout.trailer));
  field(object, "image_bytes", number(layout.imageBytes));
  field(object, "chunks", number(layout.chunks));
  field(object, "cut_by", number(layout.cutBy));
  return object + "}";
}

std::string firstBadObject(const FirstBad& bad) {
  std::string object = "{";
  field(object, "index", number(bad.index));
  field(object, "image_offset", number(bad.imageOffset));
  field(object, "image_bytes", number(bad.imageBytes));
  field(object, "file_offset", number(bad.fileOffset));
  // Both checksums are already hex text, so they go out as strings, leading zeros kept.
  field(object, "stored", jsonString(bad.stored));
  field(object, "computed", jsonString(bad.computed));
  return object + "}";
}

std::string shiftObject(const Shift& shift) {
  std::string object = "{";
  // Signed, so it bypasses number, which would turn -4 into 18446744073709551612.
  field(object, "bytes", std::to_string(shift.bytes));
  field(object, "from", number(shift.from));
  field(object, "to", number(shift.to));
  field(object, "chunk", number(shift.chunk));
  return object + "}";
}

std::string fillObject(std::uint64_t bytes, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string object = "{";
  field(object, "bytes", number(bytes));
  // Always two digits from the low eight bits: 0x0a gives "0a", higher bits are dropped.
  field(object, "value", jsonString(std::string{kHex[value >> 4 & 0xf], kHex[value & 0xf]}));
  return object + "}";
}

// A JSON array of the items, each rendered by `render`.
template <class Item, class Render>
std::string arrayOf(const std::vector<Item>& items, Render render) {
  std::string array = "[";
  for (const Item& item : items) {
    if (array.size() > 1) array += ",";
    array += render(item);
  }
  return array + "]";
}

std::string signedNumber(std::int64_t value) {
  return std::to_string(value);
}

// The fields of the reasons, after those of the verdict.
void reasonFields(std::string& object, const FileResult& result) {
  field(object, "hint", orNull(result.hint, jsonString));
  field(object, "nearest", boolean(result.nearest));
  field(object, "shifts", arrayOf(result.shifts, shiftObject));
  const auto& off = result.endOffBy;
  // One signed value feeds two keys, at most one of them set: 5 gives ends_early_by 5, -3 gives
  // ends_late_by 3, and 0 leaves both null.
  field(object, "ends_early_by", off && *off > 0 ? signedNumber(*off) : "null");
  field(object, "ends_late_by", off && *off < 0 ? signedNumber(-*off) : "null");
  field(object, "too_long_by", orNull(result.tooLongBy, number));
  field(object, "too_short_by", orNull(result.tooShortBy, number));
  field(object, "images", orNull(result.images, number));
  field(object, "layouts_fit", orNull(result.layoutsFit, number));
  field(object, "one_record", boolean(result.oneRecord));
  field(object, "fill",
        result.fillBytes ? fillObject(*result.fillBytes, result.fillValue.value_or(0)) : "null");
}

}  // namespace

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const std::size_t length = sequenceLength(text);
    if (length == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      // Only one byte is dropped, so reading resumes right after it: E2 41 becomes U+FFFD followed
      // by "A".
      text.remove_prefix(1);
      continue;
    }
    // The first byte is enough to choose the branch: longer sequences start at C2 or above and
    // fall through to the plain copy.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

// The verdict comes from the caller; the flags ambiguous, endUnconfirmed and unchecked in the
// result are not consulted here.
std::string jsonLine(const FileResult& result, Verdict verdict) {
  const auto& layout = result.layout;
  std::string object = "{";
  field(object, "file", jsonString(result.file));
  field(object, "verdict", verdictText(verdict));
  field(object, "kind", orNull(result.kind, kindText));
  // This field and the other layout fields below become null together when no layout was settled.
  field(object, "section", layout ? number(layout->section) : "null");
  field(object, "any_section", layout ? boolean(layout->anySection) : "null");
  field(object, "order", layout ? orderText(layout->order) : "null");
  field(object, "trailer", layout ? boolean(layout->trailer) : "null");
  field(object, "image_bytes", layout ? number(layout->imageBytes) : "null");
  field(object, "chunks", layout ? number(layout->chunks) : "null");
  field(object, "bad_chunks", orNull(result.badChunks, number));
  field(object, "first_bad", orNull(result.firstBad, firstBadObject));
  field(object, "trailer_good", orNull(result.trailerGood, boolean));
  field(object, "name_text", nameTextText(result.nameText));
  field(object, "layouts", arrayOf(result.layouts, layoutObject));
  field(object, "message", result.message.empty() ? "null" : jsonString(result.message));
  field(object, "extracted", orNull(result.extracted, jsonString));
  reasonFields(object, result);
  // jsonString escapes line breaks inside values, so this one is the only one and a reader can
  // split the output by lines.
  return object + "}\n";
}

}  // namespace tarvelmint::checker
