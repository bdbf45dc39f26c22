/*
 * Checks the message codec and the socket framing by sending values through both and by feeding
 * them damaged or oversized input. The codec tests encode a request or response to CBOR and decode
 * it again, or hand the decoder bytes built by hand where the encoder would not produce them. The
 * frame tests use a local socket pair: sv[0] is the writing end, sv[1] the reading end, with a
 * thread for the writer when reads and writes must overlap. Record types have to be registered
 * before a value of that type is encoded or decoded, so those tests register first.
 */
#include "intern/rpc/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "intern/rpc/frame.h"

namespace palvenor::rpc {
namespace {

// The defaulted equality compares name and n, which is how a decoded record is matched against the
// one that was sent.
struct Rec {
  std::string name;
  int64_t n = 0;
  friend bool operator==(const Rec&, const Rec&) = default;
};

// Returns void because ASSERT_TRUE can only be used in a void function. A failure here ends this
// helper but not the test that called it.
void RegisterRec() {
  ASSERT_TRUE((Register<Rec>(
      "codec.Rec", [](const Rec& r) { return Json{{"name", r.name}, {"n", r.n}}; },
      [](const Json& j, Rec& r) -> Status {
        // value() below looks up keys in an object, so any other payload must become an error
        // first. The {"t", "codec.Rec", "str"} case takes this branch.
        if (!j.is_object()) return Fail("not an object");
        r.name = j.value("name", "");
        // The type of the default decides the type value() returns: a plain 0 would read n as an
        // int and could cut a large number.
        r.n = j.value("n", int64_t{0});
        return {};
      })));
}

// Sends the map as the arguments of a request and returns what the decoder made of it. args_error
// is checked separately because bad arguments still give a successful request, so testing req
// alone would miss them.
Map RoundTrip(const Map& in) {
  auto body = EncodeRequest(Request{7, "Daemon.X", in});
  EXPECT_TRUE(body) << body.error().text();
  auto req = DecodeRequest(*body);
  EXPECT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->seq, 7u);
  EXPECT_EQ(req->method, "Daemon.X");
  EXPECT_FALSE(req->args_error);
  return req->args;
}

TEST(Codec, EveryBuiltInKindRoundTrips) {
  // Integers sit mostly at the edge of their range, where a wrong width or sign would show. 2.0
  // checks that a whole float does not come back as an integer, and the empty list and map that
  // empty containers survive.
  Map in{
      {"null", Value()},
      {"bool", Value(false)},
      {"i8", Value(int8_t{-128})},
      {"i16", Value(int16_t{-32768})},
      {"i32", Value(int32_t{5})},
      {"i64", Value(std::numeric_limits<int64_t>::min())},
      {"u8", Value(uint8_t{255})},
      {"u16", Value(uint16_t{65535})},
      {"u32", Value(uint32_t{4000000000u})},
      {"u64", Value(std::numeric_limits<uint64_t>::max())},
      {"f32", Value(0.1f)},
      {"f64", Value(0.1)},
      {"f64whole", Value(2.0)},
      {"text", Value("héllo")},
      {"bytes", Value(Bytes{0, 255, 7})},
      {"time", Value(Time::FromUnix(1700000000, 123456789, -5 * 3600))},
      {"zero_time", Value(Time())},
      {"dur", Value(Duration(-1500))},
      {"list", Value(List{Value(1), Value("a"), Value(List{})})},
      {"map", Value(Map{{"inner", Value(Map{{"x", Value(uint8_t{1})}})}})},
      {"smaps", Value(List{Value(Map{{"k", Value("v")}}), Value(Map{})})},
  };
  Map out = RoundTrip(in);
  // The loop below walks only the keys that were sent, so an extra key in the result would be
  // noticed only by this count.
  ASSERT_EQ(out.size(), in.size());
  for (const auto& [k, v] : in) {
    ASSERT_TRUE(out.contains(k)) << k;
    EXPECT_EQ(out.at(k), v) << k << " came back as " << out.at(k).TypeName();
  }
  // 0.1f widened to double is about 0.100000001, not 0.1, so the expected value has to go through
  // float as well.
  EXPECT_EQ(out.at("f32").AsFloat(), static_cast<double>(0.1f));
  // The offset is checked on its own, so the test does not rely on equality of times taking it
  // into account.
  EXPECT_EQ(out.at("time").AsTime()->Offset(), -5 * 3600);
  EXPECT_EQ(out.at("time").AsTime()->Nanosecond(), 123456789);
  EXPECT_TRUE(out.at("zero_time").AsTime()->IsZero());
}

TEST(Codec, RecordRoundTripsAndUnknownKindIsAnError) {
  RegisterRec();
  Map out = RoundTrip({{"r", Value::Of(Rec{"a", -9})}});
  ASSERT_NE(out.at("r").As<Rec>(), nullptr);
  EXPECT_EQ(*out.at("r").As<Rec>(), (Rec{"a", -9}));

  // A kind the receiver does not know.
  Json doc = {{"seq", 1}, {"method", "Daemon.X"}, {"args", {{"a", Json::array({"t", "nobody.Knows", 1})}}}};
  // Written from a JSON tree because the encoder refuses a type that is not registered and could
  // not produce this message.
  std::string cbor;
  Json::to_cbor(doc, cbor);
  auto req = DecodeRequest(cbor);
  // The envelope is sound, so decoding succeeds and the failure is found in args_error; seq and
  // method stay available for the answer.
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->args_error);
  EXPECT_NE(req->args_error->text().find("unknown value kind \"nobody.Knows\""), std::string::npos);

  // In order: an unknown tag, a number without its tag, 300 where an i8 ends at 127, a negative
  // unsigned, 2,000,000,000 nanoseconds where a second has 1,000,000,000, and a record payload
  // that its own decoder rejects. The last needs RegisterRec to have run.
  for (Json bad : {Json::array({"zz", 1}), Json(5), Json::array({"i8", 300}), Json::array({"u8", -1}),
                   Json::array({"time", Json::array({1, 2000000000, 0})}), Json::array({"t", "codec.Rec", "str"})}) {
    auto v = DecodeValue(bad);
    EXPECT_FALSE(v) << bad.dump();
  }
}

TEST(Codec, UnregisteredTypeFailsToEncode) {
  struct Local {};
  auto body = EncodeRequest(Request{1, "Daemon.X", {{"x", Value::Of(Local{})}}});
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("type not registered"), std::string::npos);
}

// 0x81 opens a CBOR array of one element and 0x00 is the integer 0, so Nested(2) is 81 81 00. The
// depth counts arrays only.
std::string Nested(int depth) {
  // A CBOR array of one array of one array ... of 0.
  std::string s(static_cast<size_t>(depth), '\x81');
  s.push_back('\x00');
  return s;
}

TEST(Codec, DeepNestingIsRefused) {
  // Exactly kMaxDepth arrays still pass, so the limit is inclusive and the 0 inside them does not
  // count as a level.
  EXPECT_TRUE(ParseCBOR(Nested(kMaxDepth)));
  auto r = ParseCBOR(Nested(kMaxDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("nested deeper than 64"), std::string::npos);
  // Far deeper than the stack would take if it were parsed recursively.
  EXPECT_FALSE(ParseCBOR(Nested(10'000'000)));
}

TEST(Codec, GarbageNeverThrows) {
  // The fixed seed gives the same 3000 inputs, of 0 to 63 bytes, on every run, so a failure can be
  // repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string s(static_cast<size_t>(rng() % 64), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    // Random bytes may or may not decode, so the results are dropped and only the absence of an
    // exception is checked.
    EXPECT_NO_THROW({
      auto r = DecodeRequest(s);
      auto p = DecodeResponse(s);
      (void)r;
      (void)p;
    });
  }
  // A declared length far beyond the data.
  EXPECT_FALSE(DecodeRequest(std::string("\x9b\xff\xff\xff\xff\xff\xff\xff\xff", 9)));
  // 0x5b starts a byte string with an 8-byte length, here 2^39 - 1 with no data behind it. The
  // explicit 9 is needed because the literal holds zero bytes and would otherwise end at the first
  // one.
  EXPECT_FALSE(DecodeRequest(std::string("\x5b\x00\x00\x00\x7f\xff\xff\xff\xff", 9)));
}

TEST(Codec, ResponseCarriesErrorOrReply) {
  auto ok = EncodeResponse(Response{3, "App.X", "", {{"n", Value(1)}}});
  ASSERT_TRUE(ok);
  auto r = DecodeResponse(*ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 3u);
  EXPECT_EQ(r->reply.at("n"), Value(1));
  // Both error and reply are set on purpose: once there is an error, the reply must not reach the
  // receiver.
  auto failed = EncodeResponse(Response{4, "App.X", "boom", {{"n", Value(1)}}});
  r = DecodeResponse(*failed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "boom");
  EXPECT_TRUE(r->reply.empty());
}

TEST(Codec, RequestHeadCountsElementsBeforeBuilding) {
  // The list alone holds 100 elements, so the limit of 50 is passed whatever the envelope adds.
  // The same bytes are then accepted with 0, which turns the limit off.
  List nulls(100);
  auto body = EncodeRequest(Request{4, "Daemon.Echo", {{"a", Value(nulls)}}});
  ASSERT_TRUE(body);
  auto refused = DecodeRequestHead(*body, 50);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "rpc: message holds more than 50 elements");
  auto head = DecodeRequestHead(*body, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->seq, 4u);
  EXPECT_EQ(head->method, "Daemon.Echo");
  auto args = DecodeArgs(head->args);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->at("a").AsList()->size(), 100u);
}

TEST(Frame, SmallerLimitIsRefusedBeforeItsBody) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // 0x00100001 is 1,048,577. No body follows, so a reader that waited for one would run into the
  // deadline and report a different error.
  const unsigned char head[4] = {0x00, 0x10, 0x00, 0x01};  // 1 MiB + 1
  ASSERT_EQ(::write(sv[0], head, 4), 4);
  auto r = ReadFrame(sv[1], std::chrono::steady_clock::now() + std::chrono::seconds(2), 1u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rpc: frame of 1048577 bytes exceeds the 1 MiB limit");
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(Frame, OversizedFrameIsRefusedBeforeItsBody) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Announce 64 MiB + 1 and send nothing more.
  const unsigned char head[4] = {0x04, 0x00, 0x00, 0x01};
  ASSERT_EQ(::write(sv[0], head, 4), 4);
  auto r = ReadFrame(sv[1], std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("exceeds the 64 MiB limit"), std::string::npos);
  // The writing side applies the limit too. Nobody reads sv[1] at this point, so a write that went
  // ahead would fill the socket buffer with no one to empty it.
  EXPECT_FALSE(WriteFrame(sv[0], std::string(kMaxFrameSize + 1, 'x')));
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(Frame, RoundTripEofAndTimeout) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string big(3 << 20, 'z');  // larger than the socket buffer
  // The write cannot finish until the other end reads, so it needs its own thread.
  std::thread writer([&] { EXPECT_TRUE(WriteFrame(sv[0], big)); });
  auto got = ReadFrame(sv[1]);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);

  auto t = ReadFrame(sv[1], std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().IsErrno(ETIMEDOUT));

  ::close(sv[0]);
  // The peer closed between two frames, which gives kEOF; a close inside a frame is the
  // "unexpected EOF" of the stream cases.
  auto eof = ReadFrame(sv[1]);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), kEOF);
  ::close(sv[1]);
}

// The bytes of a stream as the writer hands them over: each piece is
// written on its own, after the reader has had time to take the one
// before.
struct StreamCase {
  std::string name;
  std::vector<std::string> pieces;
  std::vector<std::string> frames;  // what the reader must return, in order
  std::string end;                  // the error after the last frame, once the writer closed
};

// A frame is 4 bytes of length and then the body, so "first" takes 9 bytes. a.substr(0, 6)
// therefore ends two bytes into the body, b.substr(0, 3) inside the length, and b.substr(0, 7)
// after "sec".
std::vector<StreamCase> StreamCases() {
  const std::string a = Framed("first"), b = Framed("second"), big = Framed(std::string(100000, 'q'));
  return {
      {"two frames in one write", {a + b}, {"first", "second"}, std::string(kEOF)},
      {"a frame split over writes", {a.substr(0, 6), a.substr(6)}, {"first"}, std::string(kEOF)},
      {"a length prefix split", {a.substr(0, 2), a.substr(2) + b.substr(0, 3), b.substr(3)}, {"first", "second"},
       std::string(kEOF)},
      {"a long body behind a short frame", {a + big.substr(0, 9000), big.substr(9000)},
       {"first", std::string(100000, 'q')}, std::string(kEOF)},
      {"a frame cut short by the close", {a + b.substr(0, 7)}, {"first"}, "unexpected EOF"},
      {"a length prefix cut short by the close", {b.substr(0, 3)}, {}, "unexpected EOF"},
  };
}

TEST(FrameReader, KeepsWhatItReadPastAFrameForTheNext) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        EXPECT_EQ(::write(sv[0], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(sv[0]);
    });
    // One reader serves the whole stream: bytes it took beyond a frame are held in it, and a new
    // reader for each frame would lose them.
    FrameReader reader(sv[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const std::string& want : c.frames) {
      auto got = reader.Next(deadline, 0, true);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, want);
    }
    // Asks for one frame more than was sent, to see how the reader reports the close.
    auto last = reader.Next(deadline);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().text(), c.end);
    writer.join();
    ::close(sv[1]);
  }
}

TEST(FrameReader, LimitAndDeadlineAsAFrameRead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FrameReader reader(sv[1]);
  auto t = reader.Next(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), 0, true);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().IsErrno(ETIMEDOUT));
  // The same reader is used after its timeout, so a missed deadline must leave it able to read the
  // next frame. 2004 bytes fit the socket buffer, so no writer thread is needed.
  const std::string over = Framed(std::string(2000, 'x'));
  ASSERT_EQ(::write(sv[0], over.data(), over.size()), static_cast<ssize_t>(over.size()));
  auto r = reader.Next(std::chrono::steady_clock::now() + std::chrono::seconds(2), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rpc: frame of 2000 bytes exceeds the 1000 bytes limit");
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
// A record that takes far more memory than its empty wire form.
struct BigRec {
  // Only its size matters: 1000 records must be estimated at 512,000 bytes or more.
  char data[512] = {};
  std::string name;
};

TEST(DecodeArgsTest, OnlyTheMethodsKeysAreDecodedAndWithinTheBudget) {
  ASSERT_TRUE((Register<std::vector<BigRec>>(
      "codec.[]BigRec", [](const std::vector<BigRec>&) { return Json::array(); },
      [](const Json& j, std::vector<BigRec>& v) -> Status {
        if (!j.is_array()) return Fail("not a list");
        // Builds one full record per element whatever the element holds, so the memory taken
        // depends on the count and not on the wire size.
        v.resize(j.size());
        return {};
      })));
  // A list of n empty records of a registered type: a byte each on the
  // wire, a whole record each once decoded.
  auto records = [](int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) items.push_back(Json::object());
    return Json::array({"t", "codec.[]BigRec", std::move(items)});
  };
  // 50,000 records take at least 25,600,000 bytes. Under "Junk", which is not declared, they pass
  // a budget of 1000 because they are neither decoded nor counted; under "Dest" they exceed
  // 1,048,576, while 10 records fit.
  struct Case {
    std::string name;
    Json args;
    ArgLimits limits;
    std::string error;             // "" : decoded
    std::vector<std::string> keys;  // the keys of the decoded map
  } cases[] = {
      {"undeclared key is not decoded", Json{{"Junk", records(50000)}, {"Dest", "a"}},
       ArgLimits{std::string_view("Dest,Gateway"), 1000}, "", {"Dest"}},
      {"method without arguments decodes none", Json{{"Peers", records(50000)}}, ArgLimits{std::string_view(""), 1000},
       "", {}},
      {"declared key over the budget", Json{{"Dest", records(50000)}}, ArgLimits{std::string_view("Dest"), 1u << 20},
       "rpc: arguments exceed the 1048576 bytes this call may decode", {}},
      {"declared key within the budget", Json{{"Dest", records(10)}}, ArgLimits{std::string_view("Dest"), 1u << 20},
       "", {"Dest"}},
      {"every key when none are declared", Json{{"A", "x"}, {"B", "y"}}, ArgLimits{std::nullopt, 0}, "", {"A", "B"}},
      {"a long text counts its bytes", Json{{"A", std::string(5000, 'x')}}, ArgLimits{std::nullopt, 4096},
       "rpc: arguments exceed the 4096 bytes this call may decode", {}},
  };
  for (const auto& c : cases) {
    size_t cost = 0;
    auto m = DecodeArgs(c.args, c.limits, &cost);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    std::vector<std::string> keys;
    // Keys are collected in the map's own order, so the expected lists must follow that order.
    for (const auto& [k, v] : *m) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
    // A budget of 0 means no limit, so the cost has no bound to be compared with.
    if (c.limits.budget != 0) EXPECT_LE(cost, c.limits.budget) << c.name;
  }
  // The estimate of a record list grows with the record's size.
  EXPECT_GE(DecodedCost(records(1000)), 1000 * sizeof(BigRec));
}

}  // namespace palvenor::rpc
