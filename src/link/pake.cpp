/*
 * Carries out one side of a SPAKE2 exchange with OpenSSL and uses the resulting key to compute a
 * MAC over a fingerprint. startWith masks the public point of a secret scalar with a password
 * multiple of U or V, Message writes the known points as JSON, and Update checks the peer's point,
 * strips its mask and hashes the result into the key. The responder has to run Update before
 * Message if its message is to repeat X. All exchanges share one read-only curve object, built and
 * checked on first use. The lock-out counter stands apart and takes the time from its caller.
 */
#include "link/pake.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace talvo::link {
namespace {

// --- OpenSSL owners ---------------------------------------------------------

struct BnFree {
  // The clearing variant overwrites the number before releasing it, since a Bn may hold the
  // password, the scalar or a coordinate of the shared point.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  // Cleared too, because intermediate points such as w*U or the unmasked peer point are derived
  // from the secrets.
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;

Bn NewBn() { return Bn(BN_new()); }

// BN_dec2bn allocates the number when handed a null pointer. It stops at the first character that
// is not a digit, so callers pass text already known to be all digits.
Bn BnFromDec(const char* text) {
  BIGNUM* b = nullptr;
  if (!BN_dec2bn(&b, text)) return nullptr;
  return Bn(b);
}

// Reads the bytes as one big-endian number; n = 0 gives zero, which is how an empty password
// becomes w = 0.
Bn BnFromBytes(const void* data, size_t n) {
  return Bn(BN_bin2bn(static_cast<const unsigned char*>(data), static_cast<int>(n), nullptr));
}

// A failed conversion yields the text null, which is still a valid JSON value in Message. The
// string comes from OpenSSL's allocator and has to go back through OPENSSL_free.
std::string BnToDec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  if (!s) return "null";
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// Minimal big-endian bytes (none for zero).
std::vector<uint8_t> BnToBytes(const BIGNUM* b) {
  // The length follows the value: 5 gives the byte 05, 256 gives 01 00. Update hashes these bytes,
  // so padding them to 32 would change the key whenever a coordinate starts with a zero byte.
  std::vector<uint8_t> out(BN_num_bytes(b));
  BN_bn2bin(b, out.data());
  return out;
}

// --- The curve ---------------------------------------------------------------

// SIEC255: y^2 = x^3 + 19 over GF(p), a group of prime order N, base (5, 12).
constexpr const char* kP = "28948022309329048855892746252183396360603931420023084536990047309120118726721";
constexpr const char* kN = "28948022309329048855892746252183396360263649053102146073526672701688283398081";

// The seeds of the two fixed points. Each point is found by hashing: for
// c = 0, 1, 2, ... x = SHA-256(seed || c as 4 big-endian bytes) mod p, and the
// first x for which x^3 + 19 is a square gives the point (x, y) with y even.
// Nobody knows a discrete logarithm of a point chosen so.
constexpr const char* kSeedU = "talvo SPAKE2 SIEC255 point U";
// Changing either seed moves its point, and peers that still use the present one would no longer
// reach the same key.
constexpr const char* kSeedV = "talvo SPAKE2 SIEC255 point V";

// p bounds the coordinates and n reduces the scalars; u masks the initiator's X, v the responder's
// Y.
struct Curve {
  Group group;
  Bn p;
  Bn n;
  Point u;
  Point v;
};

base::Result<Point> DerivePoint(const Curve& c, const char* seed, BN_CTX* ctx) {
  Point pt(EC_POINT_new(c.group.get()));
  if (!pt) return base::Fail("siec255: out of memory");
  // About half of all x values lead to a point, so a few tries are expected; the bound turns an
  // endless search into an error.
  for (uint32_t i = 0; i < 1000; ++i) {
    std::string in(seed);
    // Appends i from the highest byte down: i = 258 adds 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) in.push_back(static_cast<char>((i >> shift) & 0xff));
    unsigned char h[32];
    unsigned int hl = 0;
    if (!EVP_Digest(in.data(), in.size(), h, &hl, EVP_sha256(), nullptr)) return base::Fail("siec255: SHA-256 failed");
    Bn x = BnFromBytes(h, sizeof h);
    if (!x || !BN_nnmod(x.get(), x.get(), c.p.get(), ctx)) return base::Fail("siec255: bignum failure");
    // The 0 selects the even y. For an x without a square root the call fails and leaves an entry
    // in OpenSSL's error queue, which is cleared before the next try.
    if (EC_POINT_set_compressed_coordinates(c.group.get(), pt.get(), x.get(), 0, ctx) == 1) return pt;
    ERR_clear_error();
  }
  return base::Fail("siec255: no point found for the seed");
}

base::Result<std::unique_ptr<Curve>> LoadCurve() {
  auto c = std::make_unique<Curve>();
  BnCtx ctx(BN_CTX_new());
  c->p = BnFromDec(kP);
  c->n = BnFromDec(kN);
  Bn a = NewBn(), b = NewBn(), gx = NewBn(), gy = NewBn(), one = NewBn();
  // The null checks come first in the chain, so BN_set_word only runs on numbers that exist.
  if (!ctx || !c->p || !c->n || !a || !b || !gx || !gy || !one || !BN_set_word(a.get(), 0) ||
      !BN_set_word(b.get(), 19) || !BN_set_word(gx.get(), 5) || !BN_set_word(gy.get(), 12) ||
      !BN_set_word(one.get(), 1))
    return base::Fail("siec255: bignum failure");
  c->group.reset(EC_GROUP_new_curve_GFp(c->p.get(), a.get(), b.get(), ctx.get()));
  if (!c->group) return base::Fail("siec255: curve rejected");
  Point g(EC_POINT_new(c->group.get()));
  if (!g || EC_POINT_set_affine_coordinates(c->group.get(), g.get(), gx.get(), gy.get(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(c->group.get(), g.get(), ctx.get()) != 1)
    return base::Fail("siec255: base point not on the curve");
  // The cofactor is 1 because the whole curve group has order N.
  if (EC_GROUP_set_generator(c->group.get(), g.get(), c->n.get(), one.get()) != 1)
    return base::Fail("siec255: generator rejected");
  // Checks kN against the base point by a real multiplication: with a wrong order, reducing
  // scalars mod N would change the points they give.
  Point ng(EC_POINT_new(c->group.get()));
  if (!ng || EC_POINT_mul(c->group.get(), ng.get(), nullptr, g.get(), c->n.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(c->group.get(), ng.get()) != 1)
    return base::Fail("siec255: N times the base point is not the point at infinity");
  // DerivePoint uses the group and p, so it can run only after both are set.
  auto u = DerivePoint(*c, kSeedU, ctx.get());
  if (!u) return std::unexpected(u.error());
  auto v = DerivePoint(*c, kSeedV, ctx.get());
  if (!v) return std::unexpected(v.error());
  c->u = std::move(*u);
  c->v = std::move(*v);
  ERR_clear_error();
  return c;
}

// Built once; afterwards only read, which OpenSSL allows from any thread.
const base::Result<std::unique_ptr<Curve>>& TheCurve() {
  // The static initialiser runs once even when several threads arrive together. A failed load is
  // kept as well, so later calls get the same error without another attempt.
  static const base::Result<std::unique_ptr<Curve>> curve = LoadCurve();
  return curve;
}

// --- The message -------------------------------------------------------------

// Member names of the message, in the order they are written.
constexpr const char* kMembers[21] = {
    "Role", "Uᵤ", "Uᵥ", "Vᵤ", "Vᵥ", "Xᵤ",  "Xᵥ",  "Yᵤ",  "Yᵥ", "P", "Pw",
    "Vpwᵤ", "Vpwᵥ", "Upwᵤ", "Upwᵥ", "Aα", "Aαᵤ", "Aαᵥ", "Zᵤ", "Zᵥ", "K",
};

// What a receiver reads of a message: the role and the X and Y coordinates as
// decimal texts. A member that is absent, null or not a non-negative integer
// is left empty.
struct PeerMessage {
  // Stays empty when no Role member came, while role_bad marks one with a value other than 0 or 1;
  // ReadMessage refuses both.
  std::optional<int64_t> role;
  bool role_bad = false;
  std::string xu, xv, yu, yv;
};

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the top-level members through the SAX interface, which hands over a
// number's own text: the 255-bit coordinates do not fit any native type.
class MessageReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  PeerMessage msg;
  std::string error;
  bool top_is_object = false;

  // A value of the wrong kind is recorded as empty and parsing goes on; ReadMessage and PointFrom
  // decide later whether that matters.
  bool null() override { return Value(std::nullopt); }
  bool boolean(bool) override { return Value(std::nullopt); }
  bool number_integer(number_integer_t) override { return Value(std::nullopt); }  // negative
  // Small coordinates arrive here, such as the 5 and 12 of the base point, and their digits are
  // rebuilt from the value.
  bool number_unsigned(number_unsigned_t v) override { return Value(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override {
    // Integers beyond 64 bits arrive here, with their text.
    return Value(AllDigits(s) ? std::optional<std::string>(s) : std::nullopt);
  }
  bool string(string_t&) override { return Value(std::nullopt); }
  bool binary(binary_t&) override { return Value(std::nullopt); }
  bool start_object(std::size_t) override {
    // An object as a member's value counts as one unusable value. It has to be recorded before
    // depth_ rises, since Value ignores anything deeper than 1.
    if (depth_ == 0) top_is_object = true;
    else if (depth_ == 1) Value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) Value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Names inside nested objects are skipped, so key_ still belongs to the top-level member when
    // its value arrives.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // A value at the top level (numbers as text) or inside an ignored member.
  bool Value(std::optional<std::string> number) {
    // When a name occurs twice the last value wins, even an unusable one: Role 0 followed by Role
    // 2 ends as a bad role.
    if (depth_ != 1) return true;
    std::string text = number.value_or("");
    if (key_ == "Role") {
      msg.role.reset();
      msg.role_bad = true;
      if (text == "0" || text == "1") {
        msg.role = text == "0" ? 0 : 1;
        msg.role_bad = false;
      }
    } else if (key_ == "Xᵤ") {
      msg.xu = text;
    } else if (key_ == "Xᵥ") {
      msg.xv = text;
    } else if (key_ == "Yᵤ") {
      msg.yu = text;
    } else if (key_ == "Yᵥ") {
      msg.yv = text;
    }
    return true;
  }

  // Number of open objects and arrays: 0 outside, 1 directly inside the top-level one, 2 or more
  // within a member's own value.
  int depth_ = 0;
  std::string key_;
};

base::Result<PeerMessage> ReadMessage(std::string_view text) {
  MessageReader r;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &r);
  if (!ok) return base::Fail(r.error.empty() ? std::string("invalid message") : r.error);
  // A top-level array or bare number parses without error and is caught only here.
  if (!r.top_is_object) return base::Fail("invalid message: not a JSON object");
  if (r.msg.role_bad || !r.msg.role) return base::Fail("invalid message: Role must be 0 or 1");
  return std::move(r.msg);
}

// A point of the curve from two decimal coordinates below p; none otherwise.
Point PointFrom(const Curve& c, const std::string& xs, const std::string& ys, BN_CTX* ctx) {
  // p has 77 digits, so 100 admits each valid coordinate and keeps very long numbers out of the
  // decimal conversion, whose cost grows with their length.
  if (xs.empty() || ys.empty() || xs.size() > 100 || ys.size() > 100) return nullptr;
  Bn x = BnFromDec(xs.c_str()), y = BnFromDec(ys.c_str());
  // Without this bound x and x + p would be two spellings of the same coordinate.
  if (!x || !y || BN_cmp(x.get(), c.p.get()) >= 0 || BN_cmp(y.get(), c.p.get()) >= 0) return nullptr;
  Point pt(EC_POINT_new(c.group.get()));
  // In a group of prime order each point except infinity generates the whole group, so being on
  // the curve is enough and no separate subgroup check is needed.
  if (!pt || EC_POINT_set_affine_coordinates(c.group.get(), pt.get(), x.get(), y.get(), ctx) != 1 ||
      EC_POINT_is_on_curve(c.group.get(), pt.get(), ctx) != 1 ||
      EC_POINT_is_at_infinity(c.group.get(), pt.get()) == 1) {
    ERR_clear_error();
    return nullptr;
  }
  return pt;
}

struct Affine {
  Bn x, y;
};

// An empty result stands both for the point at infinity, which has no coordinates, and for a
// failed OpenSSL call.
std::optional<Affine> AffineOf(const Curve& c, const EC_POINT* pt, BN_CTX* ctx) {
  if (EC_POINT_is_at_infinity(c.group.get(), pt) == 1) return std::nullopt;
  Affine a{NewBn(), NewBn()};
  if (!a.x || !a.y || EC_POINT_get_affine_coordinates(c.group.get(), pt, a.x.get(), a.y.get(), ctx) != 1)
    return std::nullopt;
  return a;
}

}  // namespace

// --- Pake --------------------------------------------------------------------

struct Pake::State {
  // Owned by TheCurve's static object, so State never frees it.
  const Curve* curve = nullptr;
  PakeRole role = PakeRole::kInitiator;
  // Kept beside w because the key hash takes the raw bytes: two passwords that are equal mod N
  // still give different keys.
  std::string password;
  Bn w;       // the password as an integer, mod N
  Bn scalar;  // alpha (initiator) or beta (responder), mod N
  std::optional<Affine> x, y;  // X and Y once known
  std::optional<PakeKey> key;

  ~State() {
    // The string and the array would release their memory with the contents intact, so they are
    // overwritten by hand; the Bn members clear themselves.
    OPENSSL_cleanse(password.data(), password.size());
    if (key) OPENSSL_cleanse(key->data(), key->size());
  }
};

// Moving a Pake hands over only the pointer, so the secrets are not copied. A moved-from Pake
// holds null and may only be assigned to or destroyed.
Pake::Pake(std::unique_ptr<State> s) : s_(std::move(s)) {}
Pake::Pake(Pake&&) noexcept = default;
Pake& Pake::operator=(Pake&&) noexcept = default;
Pake::~Pake() = default;

base::Result<std::optional<Pake>> Pake::startWith(std::string_view password, PakeRole role,
                                                  std::span<const uint8_t> scalar) {
  const auto& curve = TheCurve();
  if (!curve) return std::unexpected(curve.error());
  const Curve& c = **curve;
  auto s = std::make_unique<State>();
  s->curve = &c;
  s->role = role;
  s->password.assign(password);
  BnCtx ctx(BN_CTX_new());
  // The password is read as one big-endian number: "1234" becomes 0x31323334 = 825373492, already
  // below N, while a 200-character one is reduced.
  s->w = BnFromBytes(password.data(), password.size());
  if (!ctx || !s->w || !BN_nnmod(s->w.get(), s->w.get(), c.n.get(), ctx.get())) return base::Fail("pake: bignum failure");
  s->scalar = BnFromBytes(scalar.data(), scalar.size());
  if (!s->scalar || !BN_nnmod(s->scalar.get(), s->scalar.get(), c.n.get(), ctx.get()))
    return base::Fail("pake: bignum failure");
  // With a zero scalar X would be just w*U, and the shared point would be infinity. The empty
  // optional tells the caller to use another scalar.
  if (BN_is_zero(s->scalar.get())) return std::optional<Pake>();

  // X = alpha*G + w*U for the initiator, Y = beta*G + w*V for the responder.
  // Each product of a secret takes its own single-scalar multiplication, the
  // form that runs in constant time; the sum of two scalars does not.
  const EC_POINT* blind = role == PakeRole::kInitiator ? c.u.get() : c.v.get();
  Point own(EC_POINT_new(c.group.get())), masked(EC_POINT_new(c.group.get()));
  if (!own || !masked) return base::Fail("pake: out of memory");
  // The first multiplier of EC_POINT_mul belongs to the generator, the second to the given point.
  // For an empty password masked is the point at infinity, and adding it leaves own unchanged.
  if (EC_POINT_mul(c.group.get(), own.get(), s->scalar.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_mul(c.group.get(), masked.get(), nullptr, blind, s->w.get(), ctx.get()) != 1 ||
      EC_POINT_add(c.group.get(), own.get(), own.get(), masked.get(), ctx.get()) != 1)
    return base::Fail("pake: point multiplication failed");
  auto a = AffineOf(c, own.get(), ctx.get());
  if (!a) return std::optional<Pake>();  // the point at infinity
  (role == PakeRole::kInitiator ? s->x : s->y) = std::move(a);
  return std::optional<Pake>(Pake(std::move(s)));
}

// Only the empty optional repeats the loop; an error from the curve or the arithmetic ends it at
// once.
base::Result<Pake> Pake::Start(std::string_view password, PakeRole role) {
  for (;;) {
    unsigned char r[32];
    if (RAND_priv_bytes(r, sizeof r) != 1) {
      ERR_clear_error();
      return base::Fail("pake: secure random source failed");
    }
    auto p = startWith(password, role, r);
    // Wiped before the outcome is looked at, so error, success and redraw all leave no copy on the
    // stack.
    OPENSSL_cleanse(r, sizeof r);
    if (!p) return std::unexpected(p.error());
    if (*p) return std::move(**p);
    // A zero scalar or the point at infinity: draw again.
  }
}

base::Result<Pake> internal::StartWithScalar(std::string_view password, PakeRole role,
                                             std::span<const uint8_t> scalar) {
  auto p = Pake::startWith(password, role, scalar);
  if (!p) return std::unexpected(p.error());
  // The scalar is given, so there is nothing to draw again and the empty optional becomes an
  // error.
  if (!*p) return base::Fail("pake: unusable scalar");
  return std::move(**p);
}

std::string Pake::Message() const {
  const Curve& c = *s_->curve;
  BnCtx ctx(BN_CTX_new());
  auto u = AffineOf(c, c.u.get(), ctx.get());
  auto v = AffineOf(c, c.v.get(), ctx.get());
  std::string values[21];
  for (auto& v : values) v = "null";
  values[0] = s_->role == PakeRole::kInitiator ? "0" : "1";
  // Fills slots i and i + 1, so the indexes below have to match kMembers: 5 and 6 are Xᵤ and Xᵥ. A
  // point not yet known stays null, like Y in the initiator's first message.
  auto put = [&](int i, const std::optional<Affine>& a) {
    if (!a) return;
    values[i] = BnToDec(a->x.get());
    values[i + 1] = BnToDec(a->y.get());
  };
  put(1, u);
  put(3, v);
  put(5, s_->x);
  put(7, s_->y);
  // Slots 9 to 20, among them Pw and K, have not been filled, so they go out as null.
  std::string out = "{";
  for (int i = 0; i < 21; ++i) {
    if (i) out += ',';
    out += '"';
    out += kMembers[i];
    out += "\":";
    out += values[i];
  }
  out += '}';
  return out;
}

base::Status Pake::Update(std::string_view peer_message) {
  auto m = ReadMessage(peer_message);
  if (!m) return std::unexpected(m.error());
  // Also turns away this side's own message when it is sent back.
  if (*m->role == static_cast<int>(s_->role)) return base::Fail("can't have its own role");
  const Curve& c = *s_->curve;
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return base::Fail("pake: out of memory");

  const bool responder = s_->role == PakeRole::kResponder;
  Point peer = responder ? PointFrom(c, m->xu, m->xv, ctx.get()) : PointFrom(c, m->yu, m->yv, ctx.get());
  if (!peer) return base::Fail(responder ? "X values not on curve" : "Y values not on curve");

  // Z = beta*(X - w*U) for the responder, alpha*(Y - w*V) for the initiator.
  const EC_POINT* blind = responder ? c.u.get() : c.v.get();
  Point t(EC_POINT_new(c.group.get())), z(EC_POINT_new(c.group.get()));
  // With equal passwords X - w*U leaves alpha*G, and both sides arrive at alpha*beta*G. With
  // different ones a multiple of U or V remains, so the points differ without an error here.
  if (!t || !z || EC_POINT_mul(c.group.get(), t.get(), nullptr, blind, s_->w.get(), ctx.get()) != 1 ||
      EC_POINT_invert(c.group.get(), t.get(), ctx.get()) != 1 ||
      EC_POINT_add(c.group.get(), t.get(), peer.get(), t.get(), ctx.get()) != 1 ||
      EC_POINT_mul(c.group.get(), z.get(), nullptr, t.get(), s_->scalar.get(), ctx.get()) != 1)
    return base::Fail("pake: point arithmetic failed");
  auto za = AffineOf(c, z.get(), ctx.get());
  auto pa = AffineOf(c, peer.get(), ctx.get());
  if (!za || !pa) return base::Fail("pake: shared point is the point at infinity");

  // The state is untouched up to this point, so a refused message can be followed by a good one.
  std::optional<Affine>& peer_slot = responder ? s_->x : s_->y;
  peer_slot = std::move(pa);

  // K = SHA-256(password || Xu || Xv || Yu || Yv || Zu || Zv).
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md.get(), s_->password.data(), s_->password.size()) == 1;
  // X comes before Y on both sides, whatever the role; otherwise the two hashes would differ. Both
  // slots are filled by now, one by startWith and one just above.
  for (const BIGNUM* b : {s_->x->x.get(), s_->x->y.get(), s_->y->x.get(), s_->y->y.get(), za->x.get(), za->y.get()}) {
    auto bytes = BnToBytes(b);
    ok = ok && EVP_DigestUpdate(md.get(), bytes.data(), bytes.size()) == 1;
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  PakeKey key;
  unsigned int kl = 0;
  ok = ok && EVP_DigestFinal_ex(md.get(), key.data(), &kl) == 1 && kl == key.size();
  if (!ok) return base::Fail("pake: SHA-256 failed");
  s_->key = key;
  OPENSSL_cleanse(key.data(), key.size());
  return {};
}

// Returns a copy, which the caller has to wipe.
base::Result<PakeKey> Pake::Key() const {
  if (!s_->key) return base::Fail("session key not generated");
  return *s_->key;
}

void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// --- Fingerprint MAC ----------------------------------------------------------

namespace {
// 8 ASCII characters and a zero byte, the same in every installation.
constexpr unsigned char kFpLabel[9] = {'t', 'a', 'l', 'v', 'o', '-', 'f', 'p', 0};
}  // namespace

std::array<uint8_t, 32> fpMAC(const PakeKey& key, std::string_view fingerprint) {
  // sizeof counts 9 bytes, so the zero byte goes in too and marks where the label ends and the
  // fingerprint begins.
  std::vector<unsigned char> data(kFpLabel, kFpLabel + sizeof kFpLabel);
  data.insert(data.end(), fingerprint.begin(), fingerprint.end());
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

bool verifyFpMAC(const PakeKey& key, std::string_view fingerprint, std::span<const uint8_t> received) {
  auto want = fpMAC(key, fingerprint);
  // CRYPTO_memcmp reads 32 bytes from both sides, so the length has to be settled first; a correct
  // 16-byte prefix is refused here.
  if (received.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), received.data(), want.size()) == 0;
}

// --- Lock-out ----------------------------------------------------------------

std::chrono::seconds AuthLockout::DurationFor(int n) {
  // Testing the upper limit first keeps the shift at 5 or less: n = 6 gives 1 << 5 = 32 s, n = 7
  // already 60 s. Values below 1 count as 1, which avoids a negative shift.
  if (n > 6) return std::chrono::seconds(60);
  if (n < 1) n = 1;
  return std::chrono::seconds(1 << (n - 1));
}

void AuthLockout::NoteFailure(TimePoint now) {
  // Counted first, so the first failure locks for DurationFor(1) = 1 s. The new deadline replaces
  // the old one instead of adding to it.
  ++failures_;
  until_ = now + DurationFor(failures_);
}

void AuthLockout::NoteSuccess() {
  failures_ = 0;
  until_.reset();
}

// The deadline itself is no longer locked. Waiting it out does not reset the count, so the next
// failure still gets the longer time.
bool AuthLockout::Locked(TimePoint now) const { return until_ && now < *until_; }

}  // namespace talvo::link
