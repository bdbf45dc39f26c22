// The messages are written and read without a JSON tree; these tests hold
// them to the bytes and readings that the tree gives (Json::to_cbor of the
// envelope built from EncodeMap, and ParseCBOR with DecodeMap), for a table
// of requests and answers, for the limits and for bad input.
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"

namespace palvenor::rpc {
namespace {

// A record type of the tests' own, put into maps with Value::Of so that the codec must go through
// registered encode and decode functions. The throws flag is not sent; it only makes the encoder
// fail.
struct WireRec {
  std::string name;
  int64_t n = 0;
  bool throws = false;  // its encoder throws
};

// Each test that encodes or decodes records calls this first. Several tests may share one process,
// so Register has to accept the same type and name again.
void RegisterWireRec() {
  ASSERT_TRUE((Register<WireRec>(
      "wire.Rec",
      [](const WireRec& r) -> Json {
        // The exception must come back from the codec as an error result;
        // EncodingErrorsAreTheTreesErrors compares its text on both paths.
        if (r.throws) throw std::runtime_error("no");
        // The last two keys have no field behind them. They put a float and a binary inside a
        // record's body, kinds that the record's own fields would not bring there; the decoder
        // ignores them.
        return Json{{"name", r.name}, {"n", r.n}, {"f", 0.5}, {"raw", Json::binary({1, 2})}};
      },
      [](const Json& j, WireRec& r) -> Status {
        if (!j.is_object()) return Fail("not an object");
        // Lets a message provoke a refusal by the record's own decoder; the "record refused"
        // message carries this key.
        if (j.contains("bad")) return Fail("bad record");
        r.name = j.value("name", "");
        r.n = j.value("n", int64_t{0});
        return {};
      })));
}

// ---- the tree's way, as the codec did it before ----

std::string TreeRequest(const Request& r) {
  Json doc = Json::object();
  doc["seq"] = r.seq;
  doc["method"] = r.method;
  if (r.args.empty()) {
    // Empty args go out as null, not as an empty map, and the writer has to make the same choice.
    doc["args"] = nullptr;
  } else {
    // Dereferenced without a check, so the map must be one that EncodeMap accepts. Tests of
    // encoding errors call EncodeMap themselves instead.
    doc["args"] = *EncodeMap(r.args);
  }
  std::string out;
  Json::to_cbor(doc, out);
  return out;
}

// Unlike the reply, the error key is written as text even when it is empty.
std::string TreeResponse(const Response& r) {
  Json doc = Json::object();
  doc["seq"] = r.seq;
  doc["method"] = r.method;
  doc["error"] = r.error;
  // An error wins over a reply: with error "boom" and a filled map the reply is still null.
  if (!r.error.empty() || r.reply.empty()) {
    doc["reply"] = nullptr;
  } else {
    doc["reply"] = *EncodeMap(r.reply);
  }
  std::string out;
  Json::to_cbor(doc, out);
  return out;
}

// Missing and null count as the same: an error when required, else an empty text. Any other kind
// that is not a text fails either way. A null method thus reads as "" in a response but gives
// "rpc: message without method" in a request head.
Result<std::string> TreeText(const Json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    if (required) return Failf("rpc: message without {}", key);
    return std::string();
  }
  if (!it->is_string()) return Failf("rpc: bad {} in message", key);
  return it->get<std::string>();
}

// Only a CBOR unsigned integer will do. A missing key, null, -1 and 1.5 all end in the same error
// text.
Result<uint64_t> TreeSeq(const Json& doc) {
  auto it = doc.find("seq");
  if (it == doc.end() || !it->is_number_unsigned()) return Fail("rpc: message without sequence number");
  return it->get<uint64_t>();
}

// The order of the checks matters because error texts are compared: the sequence number, then
// method, error and reply. A message with several bad fields reports the first in this order,
// wherever the fields stand in the bytes.
Result<Response> TreeDecodeResponse(std::string_view cbor, size_t max_elements, bool with_reply) {
  // The whole message is parsed before a field is looked at, so broken bytes at the end are
  // reported ahead of a bad sequence number at the start.
  auto doc = ParseCBOR(cbor, max_elements);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("rpc: message is not a map");
  Response r;
  auto seq = TreeSeq(*doc);
  if (!seq) return std::unexpected(seq.error());
  r.seq = *seq;
  auto method = TreeText(*doc, "method", false);
  if (!method) return std::unexpected(method.error());
  r.method = *method;
  auto err = TreeText(*doc, "error", false);
  if (!err) return std::unexpected(err.error());
  r.error = *err;
  // The reply has been parsed as CBOR by now but not decoded. A reply of 5 is therefore accepted
  // here, while with_reply true hands it to DecodeMap.
  if (!with_reply) return r;
  auto it = doc->find("reply");
  // Null reads back as an empty map, the counterpart of TreeResponse writing null for one.
  if (it == doc->end() || it->is_null()) return r;
  auto reply = DecodeMap(*it, 1);
  if (!reply) return std::unexpected(reply.error());
  r.reply = std::move(*reply);
  return r;
}

// Here the method is required, and args are handed over as parsed JSON without DecodeMap, so args
// of 5 or with untagged values are no error at this stage.
Result<RequestHead> TreeDecodeRequestHead(std::string_view cbor, size_t max_elements) {
  auto doc = ParseCBOR(cbor, max_elements);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("rpc: message is not a map");
  RequestHead r;
  auto seq = TreeSeq(*doc);
  if (!seq) return std::unexpected(seq.error());
  r.seq = *seq;
  auto method = TreeText(*doc, "method", true);
  if (!method) return std::unexpected(method.error());
  r.method = *method;
  // Missing args leave the default of RequestHead, while a null that was sent is copied as null.
  if (auto it = doc->find("args"); it != doc->end()) r.args = *it;
  return r;
}

// A decoded map in comparable form (NaN is not equal to itself, its
// bytes are).
std::string MapBytes(const Map& m) {
  // Goes through the codec's own writer, whose bytes MessagesAreTheTreesBytes checks against the
  // tree. A map that cannot be encoded yields its error text, so two such maps can still be
  // compared.
  auto b = EncodeResponse(Response{0, "", "", m});
  return b ? *b : "unencodable: " + b.error().text();
}

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The char must be unsigned: as a negative char, a byte such as 0xa2 would index before the
  // digits. It comes out as "a2", from 10 and 2.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads cbor both ways and expects the same outcome: the same error text,
// or the same fields and values.
void ExpectSameReading(std::string_view cbor, size_t max_elements, const std::string& what) {
  // At most 64 bytes are shown, since some messages hold texts of 65536 bytes. A shorter message
  // is shown whole.
  SCOPED_TRACE(what + " " + Hex(cbor.substr(0, 64)));
  for (bool with_reply : {true, false}) {
    auto fast = DecodeResponse(cbor, max_elements, with_reply);
    auto tree = TreeDecodeResponse(cbor, max_elements, with_reply);
    // Past this point both results can be used the same way. The text after << is evaluated only
    // on a mismatch, when exactly one side holds an error, and the condition picks that side.
    ASSERT_EQ(fast.has_value(), tree.has_value()) << (fast ? tree.error().text() : fast.error().text());
    if (!fast) {
      EXPECT_EQ(fast.error().text(), tree.error().text());
      continue;
    }
    EXPECT_EQ(fast->seq, tree->seq);
    EXPECT_EQ(fast->method, tree->method);
    EXPECT_EQ(fast->error, tree->error);
    EXPECT_EQ(MapBytes(fast->reply), MapBytes(tree->reply));
  }
  // The same bytes are also read as a request head, whatever they were written as, so responses
  // exercise missing args and requests exercise unknown keys above.
  auto fast = DecodeRequestHead(cbor, max_elements);
  auto tree = TreeDecodeRequestHead(cbor, max_elements);
  ASSERT_EQ(fast.has_value(), tree.has_value()) << (fast ? tree.error().text() : fast.error().text());
  if (!fast) {
    EXPECT_EQ(fast.error().text(), tree.error().text());
    return;
  }
  EXPECT_EQ(fast->seq, tree->seq);
  EXPECT_EQ(fast->method, tree->method);
  std::string a, b;
  // Compared as CBOR because Json's == holds 1 and 1.0 to be equal and NaN unequal to itself; the
  // bytes tell the first apart and match the second.
  Json::to_cbor(fast->args, a);
  Json::to_cbor(tree->args, b);
  EXPECT_EQ(Hex(a), Hex(b));
}

// Argument and reply maps with every kind at the edges of its encodings.
std::vector<std::pair<std::string, Map>> Maps() {
  std::vector<std::pair<std::string, Map>> out;
  out.push_back({"empty", {}});
  out.push_back({"null and bools", {{"n", Value()}, {"t", Value(true)}, {"f", Value(false)}}});
  Map ints;
  int i = 0;
  // CBOR keeps 0 to 23 in the first byte and then adds 1, 2, 4 or 8 bytes, so the values sit on
  // both sides of each step: 23 is 17, 24 is 18 18, 256 is 19 01 00. A negative v is stored as -1
  // - v, which moves its steps by one: -24 is 37, -25 is 38 18, -257 is 39 01 00.
  for (int64_t v : {int64_t{0}, int64_t{23}, int64_t{24}, int64_t{255}, int64_t{256}, int64_t{65535}, int64_t{65536},
                    int64_t{4294967295}, int64_t{4294967296}, int64_t{-1}, int64_t{-24}, int64_t{-25}, int64_t{-256},
                    int64_t{-257}, int64_t{-65537}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    ints["i64_" + std::to_string(i++)] = Value(v);
  }
  ints["i8"] = Value(int8_t{-128});
  ints["i16"] = Value(int16_t{32767});
  ints["i32"] = Value(int32_t{-2147483647 - 1});
  ints["u8"] = Value(uint8_t{255});
  ints["u16"] = Value(uint16_t{65535});
  ints["u32"] = Value(uint32_t{4294967295u});
  // Beyond the range of int64_t, so a path through signed integers would lose it.
  ints["u64"] = Value(std::numeric_limits<uint64_t>::max());
  out.push_back({"integers", ints});
  // The width of a float shows in the bytes, so there are values that a 4-byte float holds
  // exactly, such as 2.0, and values that need 8 bytes, such as 0.1, 1e300 and 5e-324, the
  // smallest positive double.
  out.push_back({"floats",
                 {{"f32", Value(0.1f)},
                  {"f32big", Value(std::numeric_limits<float>::max())},
                  {"f64", Value(0.1)},
                  {"whole", Value(2.0)},
                  {"huge", Value(1e300)},
                  {"tiny", Value(5e-324)},
                  {"neg0", Value(-0.0)},
                  {"nan", Value(std::nan(""))},
                  {"inf", Value(std::numeric_limits<double>::infinity())},
                  {"-inf", Value(-std::numeric_limits<double>::infinity())},
                  {"f32nan", Value(std::numeric_limits<float>::quiet_NaN())}}});
  Map texts;
  // Lengths follow the same steps as integers: 23 fits in the first byte, 24 and 255 take one
  // more, 256 and 65535 two, 65536 four.
  for (size_t n : {0, 1, 23, 24, 255, 256, 65535, 65536}) {
    texts["t" + std::to_string(n)] = Value(std::string(n, 'x'));
    texts["b" + std::to_string(n)] = Value(Bytes(n, 7));
  }
  // The length in the head counts bytes, not characters: 6 here, as the accented letter takes two.
  texts["utf8"] = Value("h\xc3\xa9llo");
  // Writing CBOR does not check for UTF-8, unlike Json::dump, so these two bytes go out as a text
  // unchanged.
  texts["not utf8"] = Value(std::string("\xff\xfe", 2));
  texts[""] = Value("empty key");
  // Keys have length heads too: 300 is 79 01 2c.
  texts[std::string(300, 'k')] = Value("long key");
  out.push_back({"texts and bytes", texts});
  // The ends of years 1 to 9999 in UTC, each with an offset of a whole day that pushes the local
  // time further inside, and nanoseconds up to their largest value.
  out.push_back({"times and durations",
                 {{"t", Value(Time::FromUnix(1700000000, 123456789, -5 * 3600))},
                  {"zero", Value(Time())},
                  {"first", Value(Time::FromUnix(-62135596800, 0, 86400))},
                  {"last", Value(Time::FromUnix(253402300799, 999999999, -86400))},
                  {"d", Value(Duration(-1500))},
                  {"dmax", Value(Duration(std::numeric_limits<int64_t>::max()))}}});
  List many;
  // 300 items and, below, 30 keys are more than the 23 that fit in a container's first byte, so
  // the list's head is 99 01 2c and the map's b8 1e.
  for (int k = 0; k < 300; ++k) many.push_back(Value(k));
  Map wide;
  for (int k = 0; k < 30; ++k) wide["k" + std::to_string(k)] = Value(k);
  out.push_back({"containers",
                 {{"list", Value(List{Value(1), Value("a"), Value(List{}), Value(Map{})})},
                  {"many", Value(many)},
                  {"wide", Value(wide)},
                  {"map", Value(Map{{"inner", Value(Map{{"x", Value(uint8_t{1})}})}})}}});
  out.push_back({"records", {{"r", Value::Of(WireRec{"a", -9})}, {"r2", Value::Of(WireRec{"", 1 << 20})}}});
  // As deep as a message may go once the envelope and tags are counted.
  Value deep = Value(1);
  // Each level costs two nested arrays, the pair that starts with "list" and the items in it, so
  // 30 levels make 60 before the envelope is added.
  for (int d = 0; d < 30; ++d) deep = Value(List{deep});
  out.push_back({"deep", {{"deep", deep}}});
  return out;
}

TEST(CodecWire, MessagesAreTheTreesBytes) {
  RegisterWireRec();
  for (const auto& [name, m] : Maps()) {
    SCOPED_TRACE(name);
    // The sequence numbers take 0, 1 and 8 bytes after their first byte, and the 40-letter method
    // needs a length byte where the shorter ones do not.
    const std::pair<uint64_t, std::string> heads[] = {{0, "Daemon.GetAppState"},
                                                      {24, ""},
                                                      {uint64_t{1} << 40, std::string(40, 'm')},
                                                      {std::numeric_limits<uint64_t>::max(), "App.X"}};
    for (const auto& [seq, method] : heads) {
      {
        Request req{seq, method, m, std::nullopt};
        auto body = EncodeRequest(req);
        ASSERT_TRUE(body) << body.error().text();
        EXPECT_EQ(Hex(*body), Hex(TreeRequest(req)));
        auto framed = EncodeRequestFrame(req);
        ASSERT_TRUE(framed);
        // The frame encoder must give what Framed makes of the body: four length bytes, highest
        // first, then the same bytes.
        EXPECT_EQ(*framed, Framed(*body));
        // With "boom" the map is still passed in but must not be sent.
        for (const std::string& error : {std::string(), std::string("boom")}) {
          Response resp{seq, method, error, m};
          auto rbody = EncodeResponse(resp);
          ASSERT_TRUE(rbody) << rbody.error().text();
          EXPECT_EQ(Hex(*rbody), Hex(TreeResponse(resp)));
          auto rframed = EncodeResponseFrame(resp);
          ASSERT_TRUE(rframed);
          EXPECT_EQ(*rframed, Framed(*rbody));
          ExpectSameReading(*rbody, 0, "response");
        }
        // A request read as a response has no error or reply, so both stay empty and args is
        // skipped as an unknown key.
        ExpectSameReading(*body, 0, "request");
      }
    }
  }
}

TEST(CodecWire, EncodingErrorsAreTheTreesErrors) {
  RegisterWireRec();
  // Local to this test and not registered, so the codec finds no encoder for it.
  struct Unregistered {};
  // The bytes alone fill the limit, so the envelope around them is what takes the message over it.
  Value big(Bytes(kMaxFrameSize, 1));
  const std::pair<std::string, Map> cases[] = {
      {"unregistered type", {{"a", Value(1)}, {"x", Value::Of(Unregistered{})}}},
      {"nested unregistered type", {{"m", Value(Map{{"l", Value(List{Value::Of(Unregistered{})})}})}}},
      {"throwing encoder", {{"r", Value::Of(WireRec{"a", 1, true})}}},
  };
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    // Called directly because TreeRequest dereferences this result unchecked.
    auto tree = EncodeMap(m);
    ASSERT_FALSE(tree);
    auto req = EncodeRequest(Request{1, "Daemon.X", m, std::nullopt});
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().text(), tree.error().text());
    auto framed = EncodeResponseFrame(Response{1, "Daemon.X", "", m});
    ASSERT_FALSE(framed);
    EXPECT_EQ(framed.error().text(), tree.error().text());
  }
  // Over the size limit: the message's size in the error is the tree's.
  Request over{1, "Daemon.X", {{"b", big}}, std::nullopt};
  // TreeRequest has no size limit, so it can measure the message that the encoders refuse.
  const size_t tree_size = TreeRequest(over).size();
  // Both must report the same number: the size of the body, without the four length bytes of the
  // frame.
  for (const auto& r : {EncodeRequest(over), EncodeRequestFrame(over)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("rpc: message of {} bytes exceeds the 64 MiB limit", tree_size));
  }
  // Just under it goes.
  Request under{1, "", {{"b", Value(Bytes(kMaxFrameSize - 64, 1))}}, std::nullopt};
  auto ok = EncodeRequestFrame(under);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), TreeRequest(under).size() + 4);
}

// Messages the reader must leave to the tree: every form the writer never
// makes, and every error.
std::vector<std::pair<std::string, std::string>> OddMessages() {
  auto cbor = [](const Json& j) {
    std::string s;
    Json::to_cbor(j, s);
    return s;
  };
  // For forms that Json cannot be made to write. The list holds ints so that bytes above 0x7f and
  // letters can stand side by side without narrowing.
  auto raw = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  std::vector<std::pair<std::string, std::string>> out;
  // The envelope is good, so only the reply can be at fault. The 1 is a signed integer in Json,
  // but to_cbor writes it as CBOR unsigned, which TreeSeq requires.
  auto resp = [&](Json reply) { return cbor(Json{{"seq", 1}, {"method", "M"}, {"error", ""}, {"reply", reply}}); };
  out.push_back({"not a map", cbor(Json::array({1, 2}))});
  out.push_back({"no seq", cbor(Json{{"method", "M"}})});
  out.push_back({"negative seq", cbor(Json{{"seq", -1}, {"method", "M"}})});
  out.push_back({"float seq", cbor(Json{{"seq", 1.5}, {"method", "M"}})});
  // Good as a response but not as a request head, so one message checks both rules.
  out.push_back({"null method", cbor(Json{{"seq", 1}, {"method", nullptr}})});
  out.push_back({"numeric method", cbor(Json{{"seq", 1}, {"method", 5}})});
  out.push_back({"numeric error", cbor(Json{{"seq", 1}, {"method", "M"}, {"error", 5}})});
  // Keys the reader does not know still have to be parsed and stepped over, nested values
  // included.
  out.push_back({"extra keys", cbor(Json{{"seq", 1}, {"method", "M"}, {"x", {{"y", Json::array({1.5, nullptr})}}}})});
  out.push_back({"args given", cbor(Json{{"seq", 1}, {"method", "M"}, {"args", {{"a", "b"}}}})});
  out.push_back({"args not a map", cbor(Json{{"seq", 1}, {"method", "M"}, {"args", 5}})});
  out.push_back({"reply not a map", resp(5)});
  out.push_back({"reply a list", resp(Json::array({"list", Json::array()}))});
  out.push_back({"bare number", resp({{"a", 5}})});
  out.push_back({"bare binary", resp({{"a", Json::binary({1})}})});
  out.push_back({"unknown tag", resp({{"a", Json::array({"zz", 1})}})});
  out.push_back({"short tagged", resp({{"a", Json::array({"i8"})}})});
  out.push_back({"tag not a text", resp({{"a", Json::array({1, 2})}})});
  // The reader must find the end of the array past the items it has no use for, even a nested map.
  out.push_back({"trailing items", resp({{"a", Json::array({"i8", 1, "junk", {{"k", 1.5}}})}})});
  out.push_back({"i8 too big", resp({{"a", Json::array({"i8", 300})}})});
  out.push_back({"u8 negative", resp({{"a", Json::array({"u8", -1})}})});
  out.push_back({"i64 from float", resp({{"a", Json::array({"i64", 1.0})}})});
  out.push_back({"f32 from integer", resp({{"a", Json::array({"f32", -3})}})});
  // 2^63 is one above the largest int64_t, though a double holds it exactly.
  out.push_back({"f64 from unsigned", resp({{"a", Json::array({"f64", uint64_t{1} << 63})}})});
  out.push_back({"f64 from text", resp({{"a", Json::array({"f64", "1"})}})});
  out.push_back({"bytes from text", resp({{"a", Json::array({"bytes", "x"})}})});
  // The second number is the nanoseconds, and 2000000000 is more than a second.
  out.push_back({"time out of range", resp({{"a", Json::array({"time", Json::array({1, 2000000000, 0})})}})});
  out.push_back({"time of two", resp({{"a", Json::array({"time", Json::array({1, 2})})}})});
  out.push_back({"time with float", resp({{"a", Json::array({"time", Json::array({1, 2.5, 0})})}})});
  out.push_back({"dur too big", resp({{"a", Json::array({"dur", uint64_t{1} << 63})}})});
  out.push_back({"dur negative", resp({{"a", Json::array({"dur", -5})}})});
  out.push_back({"list not a list", resp({{"a", Json::array({"list", 5})}})});
  out.push_back({"list with bad item", resp({{"a", Json::array({"list", Json::array({1})})}})});
  out.push_back({"unknown record", resp({{"a", Json::array({"t", "nobody.Knows", 1})}})});
  out.push_back({"record of two", resp({{"a", Json::array({"t", "wire.Rec"})}})});
  out.push_back({"record name not a text", resp({{"a", Json::array({"t", 5, {{"name", "x"}}})}})});
  out.push_back({"record refused", resp({{"a", Json::array({"t", "wire.Rec", {{"bad", 1}}})}})});
  out.push_back({"record not an object", resp({{"a", Json::array({"t", "wire.Rec", 5})}})});
  // The record's body gives the same key first as 1 and then as 2. The tree hands the decoder an
  // object with the last one only.
  out.push_back({"record with duplicate keys",
                 raw({0xa2, 0x63, 's', 'e', 'q', 0x01, 0x65, 'r', 'e', 'p', 'l', 'y', 0xa1, 0x61, 'a', 0x83, 0x61, 't',
                      0x68, 'w', 'i', 'r', 'e', '.', 'R', 'e', 'c', 0xa2, 0x61, 'n', 0x01, 0x61, 'n', 0x02})});
  // seq given twice: the tree keeps the last.
  out.push_back({"seq twice", raw({0xa3, 0x63, 's', 'e', 'q', 0x01, 0x66, 'm', 'e', 't', 'h', 'o', 'd', 0x61, 'M', 0x63,
                                   's', 'e', 'q', 0x02})});
  // The first value, 0x20, is -1, but the second replaces it, so the reading succeeds with 2. A
  // reader that failed at the first would differ.
  out.push_back({"seq twice, the first bad",
                 raw({0xa3, 0x63, 's', 'e', 'q', 0x20, 0x66, 'm', 'e', 't', 'h', 'o', 'd', 0x61, 'M', 0x63, 's', 'e',
                      'q', 0x02})});
  // A reply key given twice, its first value bad: the tree never sees it.
  out.push_back({"reply key twice", raw({0xa2, 0x63, 's', 'e', 'q', 0x01, 0x65, 'r', 'e', 'p', 'l', 'y', 0xa2, 0x61, 'a',
                                         0x05, 0x61, 'a', 0xf5})});
  // 0xbf opens a map without a count and 0xff closes it.
  out.push_back({"indefinite map", raw({0xbf, 0x63, 's', 'e', 'q', 0x01, 0x66, 'm', 'e', 't', 'h', 'o', 'd', 0x61, 'M',
                                        0xff})});
  // The text comes in two pieces between 0x7f and 0xff, and the method is "MN".
  out.push_back({"indefinite text", raw({0xa2, 0x63, 's', 'e', 'q', 0x01, 0x66, 'm', 'e', 't', 'h', 'o', 'd', 0x7f,
                                         0x61, 'M', 0x61, 'N', 0xff})});
  // 0xf9 starts a 2-byte float, and 3c 00 is 1.0.
  out.push_back({"half float", raw({0xa2, 0x63, 's', 'e', 'q', 0x01, 0x65, 'r', 'e', 'p', 'l', 'y', 0xa1, 0x61, 'a',
                                    0x82, 0x63, 'f', '6', '4', 0xf9, 0x3c, 0x00})});
  // -1 - 2^64 + 1 in the tree's 64 bits: 0.
  out.push_back({"negative beyond 64 bits", raw({0xa2, 0x63, 's', 'e', 'q', 0x01, 0x65, 'r', 'e', 'p', 'l', 'y', 0xa1,
                                                 0x61, 'a', 0x82, 0x63, 'i', '6', '4', 0x3b, 0xff, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff})});
  out.push_back({"tag", raw({0xa1, 0x63, 's', 'e', 'q', 0xc1, 0x01})});
  out.push_back({"undefined", raw({0xa1, 0x63, 's', 'e', 'q', 0xf7})});
  // The key's head promises 6 bytes, but the message ends after 3.
  out.push_back({"truncated", raw({0xa2, 0x63, 's', 'e', 'q', 0x01, 0x66, 'm', 'e', 't'})});
  // The map is complete after 0x01, and one byte is left over.
  out.push_back({"trailing bytes", raw({0xa1, 0x63, 's', 'e', 'q', 0x01, 0x00})});
  out.push_back({"empty", ""});
  std::string deep = raw({0xa2, 0x63, 's', 'e', 'q', 0x01, 0x65, 'r', 'e', 'p', 'l', 'y', 0xa1, 0x61, 'a'});
  // Two arrays a turn, so 140 nested arrays. The null after the loop completes the message,
  // leaving depth as what is wrong with it.
  for (int d = 0; d < 70; ++d) deep += raw({0x82, 0x64, 'l', 'i', 's', 't', 0x81});
  deep += raw({0xf6});
  out.push_back({"too deep", deep});
  return out;
}

TEST(CodecWire, OddAndBadMessagesReadAsTheTreeReadsThem) {
  RegisterWireRec();
  for (const auto& [name, cbor] : OddMessages()) {
    ExpectSameReading(cbor, 0, name);
    // The limit may be hit in the middle of a message that has another fault, and both readers
    // must then report the same one.
    ExpectSameReading(cbor, 6, name + " (at most 6 elements)");
  }
}

TEST(CodecWire, MangledMessagesReadAsTheTreeReadsThem) {
  RegisterWireRec();
  std::vector<std::string> seeds;
  for (const auto& [name, m] : Maps()) {
    if (name == "texts and bytes") continue;  // too long to mangle byte by byte
    // Dereferenced unchecked, as MessagesAreTheTreesBytes asserts that these maps can be encoded.
    seeds.push_back(*EncodeResponse(Response{5, "Daemon.GetAppState", "", m}));
    seeds.push_back(*EncodeRequest(Request{5, "Daemon.GetAppState", m, std::nullopt}));
  }
  seeds.push_back(*EncodeRequest(Request{5, "Daemon.GetAppState", {}, std::nullopt}));
  for (const auto& [name, cbor] : OddMessages()) seeds.push_back(cbor);
  // The seed is fixed and the standard defines this generator's sequence, so a failing number
  // names the same message on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Erasing can empty the message, and one seed is empty from the start; taking the remainder by
    // a size of 0 must not happen.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1); break;
        case 2: s.insert(at, 1, static_cast<char>(rng())); break;
        // Flips a single bit, which often makes a nearby valid form: 0x82, an array of two,
        // becomes 0x83, an array of three.
        default: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
      }
    }
    ExpectSameReading(s, 0, "mangled " + std::to_string(i));
    // ASSERT inside ExpectSameReading leaves only that function, so the loop has to stop itself at
    // the first failure.
    if (HasFailure()) return;
  }
}

TEST(CodecWire, AFramedMessageGoesOutAsItIs) {
  int sv[2];
  // One thread writes and then reads, which works because the small frame fits in the socket's
  // buffer.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto framed = EncodeRequestFrame(Request{9, "Daemon.GetAppState", {{"k", Value("v")}}, std::nullopt});
  ASSERT_TRUE(framed);
  // WriteFramed adds no length of its own. WriteFrame would put a second one in front, and
  // ReadFrame, which strips just one, would return a body that starts with four stray bytes.
  ASSERT_TRUE(WriteFramed(sv[0], *framed));
  auto body = ReadFrame(sv[1]);
  ASSERT_TRUE(body) << body.error().text();
  auto req = DecodeRequest(*body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->seq, 9u);
  EXPECT_EQ(req->args.at("k"), Value("v"));
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace palvenor::rpc
