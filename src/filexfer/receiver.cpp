/*
 * Turns the frames of each peer into files: an offer creates a ".part" file and a table entry,
 * chunks append to it, and the end frame renames it. Transfers are found in files_ by peer and id
 * and held by shared pointer, so one taken out of the table stays valid for whoever is still using
 * it. Every other way out goes through discard, and the `ended` flag lets just one caller finish a
 * transfer. mu_ is released before any other lock is taken, and names_mu_ is taken after a
 * transfer's own mutex where both are needed. RemoveStaleParts works from the records on disk
 * alone, before offers are taken.
 */
#include "filexfer/receiver.h"

#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/thread_rules.h"
#include "filexfer/frames.h"
#include "filexfer/names.h"

namespace talvo::filexfer {

// One incoming file, from its offer until it is renamed or discarded. peer, id, wanted, part and
// size are set before the transfer enters the table and do not change afterwards.
struct Receiver::Transfer {
  base::Mutex mu;                    // the file and the count, between Handle and DropPeer
  std::unique_ptr<PartFile> file;   // null once closed
  std::string peer;
  uint32_t id = 0;
  std::string wanted;               // the offered name made safe
  std::string name;                 // final file name, shown to the user
  std::filesystem::path path;       // final path
  std::filesystem::path part;       // path + ".part"
  std::filesystem::path record;     // the record of `part`; empty when none
  int64_t size = 0;                 // announced
  int64_t written = 0;
  bool ended = false;               // renamed into place or discarded
  base::Clock::TimePoint last{};    // when its last frame arrived
};

Receiver::Receiver(ReceiverConfig cfg) : cfg_(std::move(cfg)) {}

Receiver::~Receiver() {
  std::map<Key, std::shared_ptr<Transfer>> open;
  {
    std::lock_guard lock(mu_);
    // Emptying the table by swap lets discard do its disk work without mu_.
    open.swap(files_);
  }
  for (auto& [key, t] : open) discard(*t, "el receptor se cerró antes que la transferencia", false);
}

void Receiver::Handle(std::string_view peer, std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  switch (msg[0]) {
    case kFrameOffer:
      open(peer, msg.subspan(1));
      return;
    case kFrameChunk:
      // A chunk with no data after its header is still passed on: it adds no bytes but renews the
      // time of the last frame.
      if (msg.size() >= kChunkHeaderSize) write(peer, ReadU32(msg.subspan(1)), msg.subspan(kChunkHeaderSize));
      return;
    case kFrameEnd:
      if (msg.size() >= kEndFrameSize) finish(peer, ReadU32(msg.subspan(1)));
      return;
    default:
      return;
  }
}

void Receiver::open(std::string_view peer, std::span<const uint8_t> json) {
  auto offer = DecodeOffer(json);
  if (!offer) {
    // The decoder's text quotes the peer's bytes, which may be anything.
    base::Logf("filexfer: oferta no válida de %s: %q", peer, offer.error().text());
    return;
  }
  // write compares sizes as unsigned numbers, where a negative size would become a huge allowance.
  if (offer->size < 0) {
    base::Logf("filexfer: oferta de %s con tamaño no válido (%d) para %q; rechazada", peer, offer->size, offer->name);
    return;
  }
  const Key key{std::string(peer), offer->id};
  {
    std::lock_guard lock(mu_);
    // An open transfer with the same key is left out, because this offer will replace it. With a
    // limit of 256 and 256 open, a new offer for one of those ids counts 255 others and passes,
    // while a new id counts 256 and is refused.
    size_t open = 0;
    for (auto it = files_.lower_bound({key.first, 0}); it != files_.end() && it->first.first == key.first; ++it)
      if (it->first != key) open++;
    if (open >= cfg_.max_open_per_peer) {
      base::Logf("filexfer: %s ya tiene %d transferencias abiertas; oferta de %q rechazada", peer, open, offer->name);
      return;
    }
  }
  if (auto s = MakeDirs(cfg_.dir); !s) {
    base::Logf("filexfer: no se puede crear la carpeta de recibidos: %v", s.error());
    return;
  }

  auto t = std::make_shared<Transfer>();
  t->peer = key.first;
  t->id = offer->id;
  t->size = offer->size;
  // Counted from the offer, so a transfer that never gets a chunk expires too.
  t->last = cfg_.clock->Now();
  {
    // Held from the choice of the name until both paths are reserved, so that two peers offering
    // the same name cannot be given the same path.
    std::lock_guard names(names_mu_);
    t->wanted = sanitize(offer->name);
    auto free = uniquePath(cfg_.dir, t->wanted, kNumberedTries, reservedFn());
    if (!free) {
      base::Logf("filexfer: oferta de %s rechazada: %v", peer, free.error());
      return;
    }
    t->name = free->name;
    t->path = free->path;
    t->part = free->path;
    t->part += ".part";
    auto file = cfg_.create_file(t->part);
    if (!file) {
      base::Logf("filexfer: oferta de %s rechazada: %v", peer, file.error());
      return;
    }
    t->file = std::move(*file);
    // The disk alone would not show the final path as taken. While a file named "x.part" is
    // arriving only "x.part.part" exists, and an offer of "x" would otherwise pick "x.part" for
    // its own partial file.
    reserved_.insert(t->path);
    reserved_.insert(t->part);
  }
  keepRecord(*t);

  std::shared_ptr<Transfer> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = files_[key];
    // Null for a new key. A replaced transfer still holds its names while the new one chooses, so
    // offering "a.txt" again with the same id normally yields "a (1).txt".
    replaced = std::move(slot);
    slot = t;
  }
  if (replaced) discard(*replaced, base::Sprintf("sustituida por una nueva oferta con el mismo id (%d)", offer->id));
}

void Receiver::write(std::string_view peer, uint32_t id, std::span<const uint8_t> data) {
  const Key key{std::string(peer), id};
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it == files_.end()) return;
    t = it->second;
  }

  int64_t written = 0;
  std::string failure;
  {
    std::lock_guard lock(t->mu);
    // Another thread may have discarded the transfer between the lookup and this lock.
    if (!t->file) return;
    t->last = cfg_.clock->Now();
    // Neither count is negative, so the unsigned sum cannot overflow as a signed one could. A
    // chunk that goes too far is refused whole: with 8 of 10 bytes written, 3 more make 11 and
    // none of them is written.
    if (static_cast<uint64_t>(t->written) + data.size() > static_cast<uint64_t>(t->size)) {
      failure = base::Sprintf("recibidos más bytes de los %d anunciados", t->size);
    } else {
      size_t n = 0;
      auto s = t->file->Write(data, n);
      t->written += static_cast<int64_t>(n);
      if (!s) failure = base::Sprintf("error de escritura: %v", s.error());
    }
    written = t->written;
  }
  // Handled after the block because discard locks t->mu itself.
  if (!failure.empty()) {
    forget(key, t.get());
    discard(*t, failure);
    return;
  }
  if (cfg_.progress) cfg_.progress(id, t->name, written, t->size);
}

void Receiver::finish(std::string_view peer, uint32_t id) {
  const Key key{std::string(peer), id};
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it == files_.end()) return;
    // Out of the table first, so later frames with this id find nothing and DropPeer no longer
    // sees it. ExpireStalled may still hold a copy, which the `ended` check settles.
    t = std::move(it->second);
    files_.erase(it);
  }

  std::string failure;
  {
    std::lock_guard lock(t->mu);
    if (t->ended) return;
    // Only too few bytes can show up here, as write already fails a transfer that exceeds its
    // size.
    if (t->written != t->size) {
      failure = base::Sprintf("incompleto: %d de %d bytes", t->written, t->size);
    } else {
      // Unrecorded before it is closed: a cleanup in another process that
      // can take the closed file finds no record of it.
      dropRecord(*t);
      if (auto s = t->file->Close(); !s) {
        failure = base::Sprintf("error al cerrar: %v", s.error());
      } else {
        t->file.reset();
        std::lock_guard names(names_mu_);
        if (auto s = moveIntoPlace(*t); !s) {
          failure = base::Sprintf("recibido pero no renombrado: %v", s.error());
        } else {
          t->ended = true;
          // The file now stands under its final name, so the disk itself keeps that name taken.
          reserved_.erase(t->path);
          reserved_.erase(t->part);
        }
      }
    }
  }
  // This covers a failed rename as well: the complete ".part" file is removed, not kept.
  if (!failure.empty()) {
    discard(*t, failure);
    return;
  }
  if (cfg_.done) cfg_.done(id, t->name, t->path);
}

// Renames up to four times: attempts 0 to 2 may choose another name, attempt 3 returns its error.
// The ".part" path stays the same throughout, so "a.txt.part" can end up as "a (1).txt". If the
// target is not there, or that cannot be told, the rename error is returned at once.
base::Status Receiver::moveIntoPlace(Transfer& t) {
  for (int attempt = 0;; attempt++) {
    auto renamed = RenameNoReplace(t.part, t.path);
    if (renamed) return {};
    // Only a name taken meanwhile from outside is worth another one.
    auto exists = PathExists(t.path);
    if (attempt >= kRenameTries || !exists || !*exists) return renamed;
    reserved_.erase(t.path);
    auto free = uniquePath(cfg_.dir, t.wanted, kNumberedTries, reservedFn());
    if (!free) return base::Fail(free.error());
    t.path = free->path;
    t.name = free->name;
    reserved_.insert(t.path);
  }
}

ReservedFn Receiver::reservedFn() const {
  // Looks into reserved_ when called, not when made, so names_mu_ must be held for as long as the
  // function is in use.
  return [this](const std::filesystem::path& p) { return reserved_.contains(p); };
}

void Receiver::DropPeer(std::string_view peer) {
  std::vector<std::shared_ptr<Transfer>> dropped;
  {
    std::lock_guard lock(mu_);
    // Keys sort by peer and then by id, so the entries of one peer are adjacent and id 0 is the
    // lowest place to start.
    for (auto it = files_.lower_bound({std::string(peer), 0}); it != files_.end() && it->first.first == peer;) {
      dropped.push_back(std::move(it->second));
      it = files_.erase(it);
    }
  }
  for (auto& t : dropped) discard(*t, "la sesión terminó antes que la transferencia");
}

// Works on a copy of the table, so mu_ is not held while files are closed and removed. Silence of
// exactly the time-out already counts as stalled.
void Receiver::ExpireStalled() {
  const auto now = cfg_.clock->Now();
  std::vector<std::shared_ptr<Transfer>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, t] : files_) open.push_back(t);
  }
  for (auto& t : open) {
    bool stalled;
    {
      std::lock_guard lock(t->mu);
      stalled = !t->ended && now - t->last >= cfg_.stall_timeout;
    }
    if (!stalled) continue;
    forget({t->peer, t->id}, t.get());
    discard(*t, base::Sprintf("sin datos durante %v", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          cfg_.stall_timeout)));
  }
}

void Receiver::ExpireLoop(std::stop_token st, std::chrono::nanoseconds period) {
  while (!cfg_.clock->SleepFor(st, period)) ExpireStalled();
}

// The first caller to set `ended` does the work and later ones return, so a transfer is reported
// as failed at most once. The caller must not hold t.mu or names_mu_.
void Receiver::discard(Transfer& t, const std::string& why, bool report) {
  {
    std::lock_guard lock(t.mu);
    if (t.ended) return;
    t.ended = true;
    dropRecord(t);
    if (t.file) (void)t.file->Close();
    t.file.reset();
    // The partial file is removed before its paths are released, so no new offer can be given a
    // path that is about to be deleted.
    std::lock_guard names(names_mu_);
    if (auto s = RemoveFile(t.part); !s) base::Logf("filexfer: %v", s.error());
    reserved_.erase(t.path);
    reserved_.erase(t.part);
  }
  base::Logf("filexfer: transferencia %d (%q) de %s descartada: %s", t.id, t.name, t.peer, why);
  if (report && cfg_.failed) cfg_.failed(t.id, t.name, why);
}

// The record is a file named after the identity of the ".part" file and holding its path, so the
// file must exist by now. Any failure is only logged and the transfer goes on.
void Receiver::keepRecord(Transfer& t) {
  if (cfg_.records.empty()) return;
  auto identity = FileIdentity(t.part);
  base::Status s = identity ? MakeDirs(cfg_.records) : base::Fail(identity.error());
  if (s) {
    const auto record = cfg_.records / PathFromUTF8(*identity);
    const std::string text = PathToUTF8(t.part);
    base::File f = base::OpenFile(record, "wb");
    // Closed by hand because buffered bytes may fail to reach the disk only at that point;
    // t.record is set once the whole path is written.
    if (f && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() && std::fclose(f.release()) == 0) {
      std::lock_guard lock(t.mu);
      t.record = record;
      return;
    }
    std::error_code ec;
    // A record cut short would give RemoveStaleParts a wrong path.
    std::filesystem::remove(record, ec);
    s = base::Fail(base::Errorf("no se puede escribir %s", PathToUTF8(record)));
  }
  base::Logf("filexfer: %s queda sin registro (si el programa muere no se borrará): %v", PathToUTF8(t.part), s.error());
}

void Receiver::dropRecord(Transfer& t) {
  if (t.record.empty()) return;
  std::error_code ec;
  std::filesystem::remove(t.record, ec);
  if (ec) base::Logf("filexfer: no se puede borrar el registro %s: %s", PathToUTF8(t.record), ec.message());
  // Makes a second call do nothing, as when finish drops the record, fails to close and then calls
  // discard.
  t.record.clear();
}

namespace {

std::string readAll(const std::filesystem::path& p) {
  base::File f = base::OpenFile(p, "rb");
  std::string out;
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

void RemoveStaleParts(const std::filesystem::path& records) {
  // Collected first and handled afterwards, since removing entries during the iteration leaves it
  // open what the iterator will still return.
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(records, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->symlink_status(kind).type() == std::filesystem::file_type::regular) found.push_back(it->path());
  }
  // A missing folder is normal: keepRecord creates it with the first record.
  if (ec && ec != std::errc::no_such_file_or_directory)
    base::Logf("filexfer: no se puede leer la carpeta %s: %s", PathToUTF8(records), ec.message());
  for (const auto& record : found) {
    const std::string text = readAll(record);
    const std::filesystem::path part = PathFromUTF8(text);
    // An empty record names no file and is simply deleted. Otherwise the record's own name is the
    // identity to match, and the callback tells whether the record still exists, because a running
    // receiver drops it before closing its file.
    auto removed = text.empty() ? base::Result<PartRemoval>(PartRemoval::kGone)
                                : RemovePartFile(part, PathToUTF8(record.filename()), [&record] {
                                    std::error_code e;
                                    return std::filesystem::exists(record, e);
                                  });
    if (!removed) {
      base::Logf("filexfer: %v", removed.error());
      continue;
    }
    switch (*removed) {
      case PartRemoval::kInUse:
        base::Logf("filexfer: %s se deja: una transferencia en curso lo está escribiendo", text);
        // Skips the removal below, as does an error, so the record is there for a later run; the
        // other outcomes settle the matter and delete it.
        continue;
      case PartRemoval::kRemoved:
        base::Logf("filexfer: eliminado %s, resto de una transferencia interrumpida", text);
        break;
      case PartRemoval::kAnother:
        base::Logf("filexfer: %s se deja: ya no es el fichero que dejó la transferencia", text);
        break;
      case PartRemoval::kGone:
        break;
    }
    std::error_code e;
    std::filesystem::remove(record, e);
  }
}

void Receiver::forget(const Key& key, const Transfer* t) {
  std::lock_guard lock(mu_);
  auto it = files_.find(key);
  // The pointer is compared, not followed: if the peer has offered the same id again, the entry
  // belongs to the new transfer and stays.
  if (it != files_.end() && it->second.get() == t) files_.erase(it);
}

}  // namespace talvo::filexfer
