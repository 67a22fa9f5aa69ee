/*
 * Tests the exchange from both ends, the fingerprint MAC and the lock-out through the public
 * interface, plus the fixed-scalar entry for known results. Messages are taken apart and altered
 * as plain text, and curve points are checked with separate bignum arithmetic, so a mistake in the
 * reader or the curve code is not repeated in the check. Most exchange tests follow the same
 * order: the responder applies the initiator's message, then the initiator applies the reply.
 * Refusals are checked by their error text and by the absence of a key.
 */
#include "link/pake.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

namespace talvo::link {
namespace {

using namespace std::chrono_literals;

// Written out again so that OnCurve does not depend on the constant it helps to check.
constexpr const char* kP = "28948022309329048855892746252183396360603931420023084536990047309120118726721";

// The members of a message as (name, raw value text), read independently of
// the code under test: nlohmann would turn the big integers into doubles.
std::vector<std::pair<std::string, std::string>> Members(const std::string& msg) {
  std::vector<std::pair<std::string, std::string>> out;
  // Matches only null or bare digits. A quoted, negative or fractional value is left out of the
  // list, so a count of 21 also confirms the form of the values.
  std::regex member("\"([^\"]+)\":(null|[0-9]+)");
  for (std::sregex_iterator it(msg.begin(), msg.end(), member), end; it != end; ++it)
    out.emplace_back((*it)[1], (*it)[2]);
  return out;
}

// Returns the empty text for an absent member, which differs from "null" for one that is present
// without a value.
std::string Member(const std::string& msg, const std::string& name) {
  for (auto& [k, v] : Members(msg))
    if (k == name) return v;
  return "";
}

// y^2 == x^3 + 19 (mod p), checked with plain bignum arithmetic.
bool OnCurve(const std::string& xs, const std::string& ys) {
  // Both texts must be decimal digits, since BN_dec2bn allocates the numbers only when it can read
  // them.
  BIGNUM *x = nullptr, *y = nullptr, *p = nullptr;
  BN_dec2bn(&x, xs.c_str());
  BN_dec2bn(&y, ys.c_str());
  BN_dec2bn(&p, kP);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *l = BN_new(), *r = BN_new(), *t = BN_new();
  BN_mod_sqr(l, y, p, ctx);
  BN_mod_sqr(t, x, p, ctx);
  BN_mod_mul(r, t, x, p, ctx);
  // Adding 19 can carry r to p or beyond, so it is reduced again before the comparison with l.
  BN_add_word(r, 19);
  BN_nnmod(r, r, p, ctx);
  // The last two comparisons also demand reduced coordinates, which the equation alone would not
  // notice.
  bool ok = BN_cmp(l, r) == 0 && BN_cmp(x, p) < 0 && BN_cmp(y, p) < 0;
  for (BIGNUM* b : {x, y, p, l, r, t}) BN_free(b);
  BN_CTX_free(ctx);
  return ok;
}

// Replaces the value of one member in a message text.
std::string WithMember(std::string msg, const std::string& name, const std::string& value) {
  // The quotes and the colon keep "X" from matching "Xᵤ". The old value ends at the next comma or
  // brace, so this works only on flat messages. The new value is inserted raw, so a JSON string
  // has to bring its own quotes, and an unknown name leaves the message as it was.
  std::string key = "\"" + name + "\":";
  size_t at = msg.find(key);
  if (at == std::string::npos) return msg;
  size_t start = at + key.size();
  size_t end = msg.find_first_of(",}", start);
  return msg.replace(start, end - start, value);
}

struct Pair {
  Pake viewer, host;
};

// Runs a whole exchange. It uses EXPECT because the ASSERT macros return without a value and so do
// not fit a function that returns one.
Pair Exchange(const std::string& viewer_pw, const std::string& host_pw) {
  auto a = Pake::Start(viewer_pw, PakeRole::kInitiator);
  auto b = Pake::Start(host_pw, PakeRole::kResponder);
  EXPECT_TRUE(a && b);
  EXPECT_TRUE(b->Update(a->Message()));
  EXPECT_TRUE(a->Update(b->Message()));
  return {std::move(*a), std::move(*b)};
}

TEST(PakeTest, SamePasswordGivesSameKeyOtherPasswordDoesNot) {
  Pair same = Exchange("123456", "123456");
  ASSERT_TRUE(same.viewer.Key() && same.host.Key());
  EXPECT_EQ(*same.viewer.Key(), *same.host.Key());

  // With different passwords both updates still succeed and both sides hold a key; the mismatch
  // shows only when the keys are compared.
  Pair other = Exchange("123456", "654321");
  ASSERT_TRUE(other.viewer.Key() && other.host.Key());
  EXPECT_NE(*other.viewer.Key(), *other.host.Key());

  // Fresh secrets every time: two exchanges with one password differ.
  EXPECT_NE(*same.viewer.Key(), *Exchange("123456", "123456").viewer.Key());
}

TEST(PakeTest, EmptyAndLongPasswordsStillAgree) {
  // The empty password gives w = 0, so the points go out unmasked. The 200 letters make a 1600-bit
  // number that is reduced mod N, and the ñ brings in bytes above 127.
  for (std::string pw : {std::string(), std::string(200, 'z'), std::string("contraseña")}) {
    Pair p = Exchange(pw, pw);
    ASSERT_TRUE(p.viewer.Key() && p.host.Key()) << pw;
    EXPECT_EQ(*p.viewer.Key(), *p.host.Key()) << pw;
  }
}

TEST(PakeTest, MessagesHaveTheTwentyOneMembersInOrder) {
  auto a = Pake::Start("pw", PakeRole::kInitiator);
  auto b = Pake::Start("pw", PakeRole::kResponder);
  ASSERT_TRUE(a && b);
  // Only the responder is updated before the messages are taken, so the initiator's still has no
  // Y.
  ASSERT_TRUE(b->Update(a->Message()));
  const std::string ma = a->Message(), mb = b->Message();

  // Spelled with escapes, so the test pins the exact code points of the subscript and Greek
  // letters.
  const std::vector<std::string> names = {
      "Role", "U\u1d64", "U\u1d65", "V\u1d64", "V\u1d65", "X\u1d64", "X\u1d65",
      "Y\u1d64", "Y\u1d65", "P", "Pw", "Vpw\u1d64", "Vpw\u1d65", "Upw\u1d64", "Upw\u1d65",
      "A\u03b1", "A\u03b1\u1d64", "A\u03b1\u1d65", "Z\u1d64", "Z\u1d65", "K"};
  for (const std::string& m : {ma, mb}) {
    ASSERT_TRUE(nlohmann::json::accept(m)) << m;
    auto members = Members(m);
    ASSERT_EQ(members.size(), names.size()) << m;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(members[i].first, names[i]);
    for (const char* p : {"U", "V", "X"})
      EXPECT_TRUE(OnCurve(Member(m, std::string(p) + "\u1d64"), Member(m, std::string(p) + "\u1d65"))) << p;
    // Index 9 is P: from there to K a message must give nothing away, in particular not Pw, Z or
    // the key.
    for (size_t i = 9; i < names.size(); ++i) EXPECT_EQ(members[i].second, "null") << names[i];
  }
  EXPECT_EQ(Member(ma, "Role"), "0");
  EXPECT_EQ(Member(mb, "Role"), "1");
  EXPECT_EQ(Member(ma, "Y\u1d64"), "null");
  EXPECT_TRUE(OnCurve(Member(mb, "Y\u1d64"), Member(mb, "Y\u1d65")));
  // The responder repeats X; both ends use the same fixed U and V.
  for (const char* k : {"X\u1d64", "X\u1d65", "U\u1d64", "U\u1d65", "V\u1d64", "V\u1d65"})
    EXPECT_EQ(Member(ma, k), Member(mb, k)) << k;
  // The two masks have to be different points, one for each role.
  EXPECT_NE(Member(ma, "U\u1d64"), Member(ma, "V\u1d64"));
  // The coordinates are full-size numbers, not doubles in disguise.
  EXPECT_GT(Member(ma, "X\u1d64").size(), 20u);
}

// Known messages and keys for fixed secret scalars: the wire form and the
// key derivation may not change with the way the points are computed.
TEST(PakeTest, FixedScalarsGiveKnownMessagesAndKeys) {
  // Scalar bytes are big-endian. kScalar1 runs from 1 up to 31 * 7 + 1 = 218 and starts with a
  // small byte, so it is below N. kScalar2 starts with 255 and ends at 255 - 93 = 162; it is
  // larger than N, so it also covers the reduction.
  std::vector<uint8_t> kScalar1(32), kScalar2(32);
  for (int i = 0; i < 32; i++) {
    kScalar1[i] = static_cast<uint8_t>(i * 7 + 1);
    kScalar2[i] = static_cast<uint8_t>(255 - i * 3);
  }
  // A single byte shows that a scalar need not be 32 bytes long.
  const std::vector<uint8_t> kScalar3 = {0x07};
  struct Case {
    std::string password;
    std::vector<uint8_t> alpha, beta;
    std::string xu, xv, yu, yv;
    std::string key_hex;
  };
  // Each scalar serves once as alpha and once as beta. In the second case the password is empty
  // and alpha is 7, so X is simply 7 times the base point.
  const Case kCases[] = {
      {"123456", kScalar1, kScalar2,
       "3375065995071643397805173290552839876911319444882496759231717705240523252223",
       "14944939124309379575381326724926444627903977625191080275326926173129675683191",
       "12281042592471354587001197361259672460583333935452238938151726626806740381832",
       "116866298445514271975759566158025982716259169510808235572618595611196611599",
       "3740590fc4b0d8c7d89651384655b5caa0e9d84ffb370f9108c57cbf8c796fd3"},
      {"", kScalar3, kScalar1,
       "14921093842975238700406832463828735407905117449401209247801088443659097104532",
       "26460833216899695231577593011511774675507706707621315415032336478083047956349",
       "3719489520131908698843068935881146773432956502660074372303330380967391169182",
       "10378076558883348038170651862901436171640719704845717569446106143052368904006",
       "110806739ca23412748925754ab56f25919abf7387bda3acd0466be7302af7de"},
      {"contraseña larga de prueba", kScalar2, kScalar3,
       "2496479466232125392210900421720118327828245072535395615837982801200010027406",
       "26592204174072263921959814389403573481947552427678565781289368667137770004023",
       "13013109434764155804113854213919403564825953344299277052389023920313166067365",
       "28383591036951977939407509606115798192693861972539591938437831885995098425224",
       "937aa83f25bb99c143fba00abbcca49ff5ca654e6509f9796e6ad5ad9a251285"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.password);
    auto a = internal::StartWithScalar(c.password, PakeRole::kInitiator, c.alpha);
    auto b = internal::StartWithScalar(c.password, PakeRole::kResponder, c.beta);
    ASSERT_TRUE(a && b);
    const std::string ma = a->Message();
    EXPECT_EQ(Member(ma, "Xᵤ"), c.xu);
    EXPECT_EQ(Member(ma, "Xᵥ"), c.xv);
    ASSERT_TRUE(b->Update(ma));
    const std::string mb = b->Message();
    // Read from the responder's message, so this covers the repeated X.
    EXPECT_EQ(Member(mb, "Xᵤ"), c.xu);
    EXPECT_EQ(Member(mb, "Yᵤ"), c.yu);
    EXPECT_EQ(Member(mb, "Yᵥ"), c.yv);
    ASSERT_TRUE(a->Update(mb));
    auto ka = a->Key(), kb = b->Key();
    ASSERT_TRUE(ka && kb);
    std::string hex;
    // Two hex digits per byte, high half first: 0x37 gives "3" and then "7".
    for (uint8_t x : *ka) hex += "0123456789abcdef"[x >> 4], hex += "0123456789abcdef"[x & 15];
    EXPECT_EQ(hex, c.key_hex);
    EXPECT_EQ(*ka, *kb);
  }
}

// Start alone fixes only this side's secret; without the peer's point there is nothing to derive a
// key from.
TEST(PakeTest, KeyBeforeUpdateIsAnError) {
  auto a = Pake::Start("pw", PakeRole::kInitiator);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Key());
  EXPECT_EQ(a->Key().error().text(), "session key not generated");
}

TEST(PakeTest, MalformedMessagesAreRefused) {
  auto a = Pake::Start("pw", PakeRole::kInitiator);
  ASSERT_TRUE(a);
  const std::string good = a->Message();
  const std::string x = Member(good, "X\u1d64"), y = Member(good, "X\u1d65");
  std::string y_plus_one = y;
  // Changes only the last digit, 3 to 4 or 9 to 0, so the text keeps its length and stays a plain
  // number.
  y_plus_one.back() = y_plus_one.back() == '9' ? '0' : y_plus_one.back() + 1;

  struct Case {
    const char* name;
    std::string msg;
    // Parser errors carry the JSON library's own wording, so those cases ask only for a failure.
    std::string error;  // exact text; empty: any error
  };
  // Each case alters one thing in a message the responder would otherwise accept, or leaves parts
  // out. An X equal to p is refused although it is a plain number, because coordinates must be
  // below p. The value x with ".0" added equals x and is refused for its form. In the last case 13
  // * 13 = 169, while 5 * 5 * 5 + 19 = 144.
  const Case kCases[] = {
      {"not JSON", "{\"Role\":0,", ""},
      {"not an object", "[0,1,2]", "invalid message: not a JSON object"},
      {"empty text", "", ""},
      {"own role", WithMember(good, "Role", "1"), "can't have its own role"},
      {"no role", "{\"X\u1d64\":" + x + ",\"X\u1d65\":" + y + "}", "invalid message: Role must be 0 or 1"},
      {"role 2", WithMember(good, "Role", "2"), "invalid message: Role must be 0 or 1"},
      {"role as text", WithMember(good, "Role", "\"0\""), "invalid message: Role must be 0 or 1"},
      {"X missing", "{\"Role\":0}", "X values not on curve"},
      {"X null", WithMember(good, "X\u1d64", "null"), "X values not on curve"},
      {"X off the curve", WithMember(good, "X\u1d65", y_plus_one), "X values not on curve"},
      {"X at p", WithMember(good, "X\u1d64", kP), "X values not on curve"},
      {"X negative", WithMember(good, "X\u1d64", "-" + x), "X values not on curve"},
      {"X with a fraction", WithMember(good, "X\u1d64", x + ".0"), "X values not on curve"},
      {"X with an exponent", WithMember(good, "X\u1d64", "1e70"), "X values not on curve"},
      {"X as text", WithMember(good, "X\u1d64", "\"" + x + "\""), "X values not on curve"},
      {"X as object", WithMember(good, "X\u1d64", "{\"a\":1}"), "X values not on curve"},
      {"base point small ints but y wrong", "{\"Role\":0,\"X\u1d64\":5,\"X\u1d65\":13}", "X values not on curve"},
  };
  for (const Case& c : kCases) {
    // A new responder for each case, so that no outcome depends on the message before it.
    auto b = Pake::Start("pw", PakeRole::kResponder);
    ASSERT_TRUE(b);
    auto st = b->Update(c.msg);
    ASSERT_FALSE(st) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    EXPECT_FALSE(b->Key()) << c.name;
  }
}

TEST(PakeTest, ResponderReadsOnlyRoleAndX) {
  auto a = Pake::Start("pw", PakeRole::kInitiator);
  auto b = Pake::Start("pw", PakeRole::kResponder);
  ASSERT_TRUE(a && b);
  const std::string good = a->Message();
  // Small base point coordinates arrive as 64-bit numbers, escaped member
  // names as their characters, and other members may hold anything.
  std::string msg = "{\"Role\":0,\"K\":[1,{\"x\":2}],\"P\":\"text\",\"X\\u1d64\":" + Member(good, "X\u1d64") +
                    ",\"X\u1d65\":" + Member(good, "X\u1d65") + "}";
  ASSERT_TRUE(b->Update(msg));
  ASSERT_TRUE(a->Update(b->Message()));
  EXPECT_EQ(*a->Key(), *b->Key());

  // The base point fits the curve, as 12 * 12 = 144 = 125 + 19, and its coordinates take the path
  // for numbers of up to 64 bits.
  auto base = Pake::Start("pw", PakeRole::kResponder);
  EXPECT_TRUE(base->Update("{\"Role\":0,\"X\u1d64\":5,\"X\u1d65\":12}"));
}

// X = w*U makes X - w*U the point at infinity: a blinding with alpha = 0
// that would give a shared point with no coordinates.
TEST(PakeTest, DegenerateXIsRefused) {
  // Four characters give w = 0x31323334, far below N, so the test can use the number without
  // reducing it.
  const std::string pw = "1234";
  auto a = Pake::Start(pw, PakeRole::kInitiator);
  ASSERT_TRUE(a);
  const std::string m = a->Message();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = nullptr, *n = nullptr, *ux = nullptr, *uy = nullptr;
  BN_dec2bn(&p, kP);
  BN_dec2bn(&n, "28948022309329048855892746252183396360263649053102146073526672701688283398081");
  BN_dec2bn(&ux, Member(m, "U\u1d64").c_str());
  BN_dec2bn(&uy, Member(m, "U\u1d65").c_str());
  BIGNUM *a0 = BN_new(), *b19 = BN_new(), *w = BN_bin2bn(reinterpret_cast<const unsigned char*>(pw.data()), 4, nullptr);
  BN_set_word(a0, 0);
  BN_set_word(b19, 19);
  // Builds the curve a second time from its equation and takes only U from the message, so X = w*U
  // is computed without the code under test.
  EC_GROUP* g = EC_GROUP_new_curve_GFp(p, a0, b19, ctx);
  EC_POINT *u = EC_POINT_new(g), *x = EC_POINT_new(g);
  ASSERT_EQ(EC_POINT_set_affine_coordinates(g, u, ux, uy, ctx), 1);
  ASSERT_EQ(EC_POINT_mul(g, x, nullptr, u, w, ctx), 1);
  BIGNUM *xx = BN_new(), *xy = BN_new();
  ASSERT_EQ(EC_POINT_get_affine_coordinates(g, x, xx, xy, ctx), 1);
  // Both strings come from OpenSSL's allocator, hence OPENSSL_free once they are in the message.
  char *xs = BN_bn2dec(xx), *ys = BN_bn2dec(xy);
  std::string msg = "{\"Role\":0,\"X\u1d64\":" + std::string(xs) + ",\"X\u1d65\":" + ys + "}";
  OPENSSL_free(xs);
  OPENSSL_free(ys);
  for (BIGNUM* b : {p, n, ux, uy, a0, b19, w, xx, xy}) BN_free(b);
  EC_POINT_free(u);
  EC_POINT_free(x);
  EC_GROUP_free(g);
  BN_CTX_free(ctx);

  // The responder's random scalar does not matter, since each multiple of the point at infinity is
  // again that point. X itself is a valid curve point, so the refusal comes only after the mask is
  // removed.
  auto b = Pake::Start(pw, PakeRole::kResponder);
  ASSERT_TRUE(b);
  auto st = b->Update(msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pake: shared point is the point at infinity");
  EXPECT_FALSE(b->Key());
}

TEST(PakeTest, InitiatorChecksTheResponse) {
  auto a = Pake::Start("pw", PakeRole::kInitiator);
  auto b = Pake::Start("pw", PakeRole::kResponder);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->Update(a->Message()));
  const std::string mb = b->Message();

  // In the last case 5 replaces Yᵤ while the old Yᵥ stays; for x = 5 only 12 and p - 12 would fit.
  struct Case {
    const char* name;
    std::string msg;
    const char* error;
  };
  const Case kCases[] = {
      {"own role", WithMember(mb, "Role", "0"), "can't have its own role"},
      {"Y missing", WithMember(mb, "Y\u1d64", "null"), "Y values not on curve"},
      {"Y off the curve", WithMember(mb, "Y\u1d64", "5"), "Y values not on curve"},
  };
  for (const Case& c : kCases) {
    auto st = a->Update(c.msg);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
  }
  EXPECT_FALSE(a->Key());
  // The same initiator accepts the real response after three refusals and reaches the responder's
  // key, so the refusals left its state unharmed.
  EXPECT_TRUE(a->Update(mb));
  EXPECT_EQ(*a->Key(), *b->Key());
}

TEST(FpMacTest, VerifiesOnlyTheSameKeyFingerprintAndMac) {
  Pair p = Exchange("pw", "pw");
  const PakeKey key = *p.viewer.Key();
  const std::string fp = "sha-256 ab:cd:ef";
  auto mac = fpMAC(key, fp);
  // Each end computes the MAC with its own copy of the key, which is how one can check what the
  // other sent.
  EXPECT_EQ(mac, fpMAC(*p.host.Key(), fp));

  PakeKey other = key;
  // The lowest bit of the first key byte and, below, the highest bit of the last MAC byte: a
  // change at either end has to be noticed.
  other[0] ^= 1;
  std::vector<uint8_t> flipped(mac.begin(), mac.end());
  flipped[31] ^= 0x80;
  std::vector<uint8_t> longer(mac.begin(), mac.end());
  // 33 bytes whose first 32 are correct, so only the length check can refuse them.
  longer.push_back(0);

  struct Case {
    const char* name;
    PakeKey key;
    std::string fp;
    std::vector<uint8_t> mac;
    bool ok;
  };
  const Case kCases[] = {
      {"match", key, fp, {mac.begin(), mac.end()}, true},
      {"other fingerprint", key, "sha-256 ab:cd:ee", {mac.begin(), mac.end()}, false},
      {"other key", other, fp, {mac.begin(), mac.end()}, false},
      {"one bit off", key, fp, flipped, false},
      {"truncated", key, fp, {mac.begin(), mac.begin() + 16}, false},
      {"longer", key, fp, longer, false},
      {"missing", key, fp, {}, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(verifyFpMAC(c.key, c.fp, c.mac), c.ok) << c.name;
}

TEST(AuthLockoutTest, DoublesUpToAMinuteAndResetsOnSuccess) {
  // Covers each doubling, the step from 32 s to 60 s where 64 s would follow, and a count well
  // past the limit.
  const std::pair<int, std::chrono::seconds> kCases[] = {{1, 1s}, {2, 2s},  {3, 4s},  {4, 8s},
                                                         {5, 16s}, {6, 32s}, {7, 60s}, {12, 60s}};
  for (auto [n, d] : kCases) EXPECT_EQ(AuthLockout::DurationFor(n), d) << n;

  AuthLockout l;
  // A made-up start time keeps the test independent of the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_FALSE(l.Locked(t0));
  // All seven failures fall on the same moment. The last one sets 60 s from then; the single times
  // added up would be 123 s, so being open at 60 s shows that they replace one another.
  for (int i = 0; i < 7; ++i) l.NoteFailure(t0);
  EXPECT_EQ(l.failures(), 7);
  EXPECT_TRUE(l.Locked(t0 + 59s));
  EXPECT_FALSE(l.Locked(t0 + 60s));
  l.NoteSuccess();
  EXPECT_EQ(l.failures(), 0);
  // One second after t0 lies within the old deadline, so this shows that success removed it.
  EXPECT_FALSE(l.Locked(t0 + 1s));
  // Each failure renews the deadline from its own time.
  l.NoteFailure(t0);
  // As the second failure since the reset it locks for 2 s from its own time, until t0 + 12 s, and
  // the deadline itself is already open.
  l.NoteFailure(t0 + 10s);
  EXPECT_TRUE(l.Locked(t0 + 11s));
  EXPECT_FALSE(l.Locked(t0 + 12s));
}

}  // namespace
}  // namespace talvo::link
