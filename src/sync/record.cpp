#include "sync/record.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/secret.hpp"

#include "json/schema.hpp"
#include "sync_merge/merge.hpp"
#include "sync_merge/recording.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/document.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/replica_id.hpp"

namespace tessaryn::sync {

using Json = nlohmann::json;
using vault::DeviceLocalParts;
using vault::VaultData;

Result<Json> comparable_form(VaultData& document) {
  try {
    const DeviceLocalParts aside(document);
    return vault::vault_data_to_value(document);
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
  }
}

Result<TrackedSections> tracked_sections(VaultData& document) {
  try {
    const DeviceLocalParts aside(document);
    // The order of kTrackedSections.
    return TrackedSections{tessaryn::json::to_value(document.categories),
                           tessaryn::json::to_value(document.projects),
                           tessaryn::json::to_value(document.templates),
                           tessaryn::json::to_value(document.deleted_system_template_types),
                           tessaryn::json::to_value(document.reminders),
                           tessaryn::json::to_value(document.notification_settings),
                           tessaryn::json::to_value(document.backup_settings)};
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
  }
}

Result<Json> record_entity_values(const VaultData& document) {
  try {
    Json records = Json::object();
    records["records"] = tessaryn::json::to_value(document.records);
    records["recycle_bin"] = tessaryn::json::to_value(document.recycle_bin);
    return collect_record_entities(std::move(records));
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
  }
}

bool EntitySource::operator==(const EntitySource& o) const {
  if ((active != nullptr) != (o.active != nullptr) || (recycled != nullptr) != (o.recycled != nullptr)) return false;
  return active != nullptr ? *active == *o.active : *recycled == *o.recycled;
}

Json EntitySource::value() const {
  Json document = Json::object();
  if (active != nullptr)
    document["records"] = Json::array({tessaryn::json::to_value(*active)});
  else
    document["recycle_bin"] = Json::array({tessaryn::json::to_value(*recycled)});
  return std::move(collect_record_entities(std::move(document)).at(0));
}

std::vector<std::pair<std::string_view, EntitySource>> entity_sources(const VaultData& document) {
  std::vector<std::pair<std::string_view, EntitySource>> all;
  all.reserve(document.records.size() + document.recycle_bin.size());
  for (const vault::Record& r : document.records) all.emplace_back(r.id, EntitySource{&r, nullptr});
  for (const vault::RecycleBinEntry& e : document.recycle_bin) all.emplace_back(e.id, EntitySource{nullptr, &e});
  sort_keeping_last_by_id(all);
  return all;
}

void stamp_record_entity_changes(const VaultData& before, const VaultData& after, vault::SyncMetadata& metadata,
                                 std::string_view device_id, const Clock& clock) {
  const auto old_entities = entity_sources(before);
  const auto new_entities = entity_sources(after);
  const auto single = [](const EntitySource& e) { return Json::array({e.value()}); };
  // Each id alone is walked as a one-element pair of entity arrays, which stamps exactly what the
  // walk over the whole arrays stamps at that id, in the same (ascending) order.
  auto o = old_entities.begin();
  auto n = new_entities.begin();
  const std::string path(kRecordEntitiesPath);
  while (o != old_entities.end() || n != new_entities.end()) {
    if (n == new_entities.end() || (o != old_entities.end() && o->first < n->first)) {
      stamp_local_changes(single(o->second), Json::array(), path, metadata, device_id, clock);
      ++o;
    } else if (o == old_entities.end() || n->first < o->first) {
      stamp_local_changes(Json::array(), single(n->second), path, metadata, device_id, clock);
      ++n;
    } else {
      if (!(o->second == n->second)) stamp_local_changes(single(o->second), single(n->second), path, metadata,
                                                         device_id, clock);
      ++o;
      ++n;
    }
  }
}

namespace {

Result<VaultData> previous_document(const vault::VaultSession& session) {
  auto text = vault::open_vault_with_key(session.file, session.vault_key.span());
  if (!text) return fail(Error(kPreviousStateUnavailable));
  auto previous = vault::read_vault_data_a(text->view());
  if (!previous) return fail(Error(kPreviousStateUnavailable));
  return std::move(*previous);
}

// A read-only schema takes no content change: the written document comes back, keeping what
// this device alone holds from the working one.
void revert_to(VaultData& document, VaultData previous) {
  previous.server_sync = std::move(document.server_sync);
  previous.drafts = std::move(document.drafts);
  previous.backup_settings.remote.last_backup_at = std::move(document.backup_settings.remote.last_backup_at);
  previous.backup_settings.remote.pending = document.backup_settings.remote.pending;
  document = std::move(previous);
}

// ---- the baseline: what the last sealed document was, without a plain copy of it ----
//
// Each record entity is kept as a keyed digest of its typed form and a copy of its value sealed
// under a key of this process alone; the tracked sections as one sealed copy. An unchanged entity
// costs one digest of the working document's record; only a changed one is opened, to walk the
// places inside it.

// None when the hash could not be made: then nothing is taken as unchanged.
using Digest = std::optional<SipHash128>;

// The key of the sealed copies and the digests, shared by the baselines of one session and its
// copies; nonces are its prefix and a counter, so no two seals under it share one.
struct SealingKey {
  SecretBytes key;
  SecretBytes digest_key;  // kSipHashKeyBytes
  std::array<std::uint8_t, 16> prefix{};
  std::atomic<std::uint64_t> counter{0};
};

struct SealedEntity {
  std::string id;
  std::vector<std::uint8_t> sealed;  // nonce ‖ ciphertext of the entity's value (CBOR)
};

// One entity of the baseline: its kind and digest where the walk over ten thousand of them reads
// them one after another, its id and sealed value apart (shared by the baselines that keep it).
struct KeptEntity {
  Digest digest;
  bool recycled = false;  // a recycle-bin entry, else an active record: the digest is of that kind's text
  std::shared_ptr<const SealedEntity> sealed;
};

struct SealedBaseline final : vault::RecordingBaseline {
  std::shared_ptr<SealingKey> key;
  std::vector<std::uint8_t> sections;  // the seven sections (CBOR array)
  std::vector<KeptEntity> entities;    // ascending id, each id once
};

Result<std::shared_ptr<SealingKey>> new_sealing_key(RandomSource& random) {
  auto key = std::make_shared<SealingKey>();
  std::vector<std::uint8_t> bytes(kXChaCha20Poly1305KeyBytes + kSipHashKeyBytes);
  const bool filled = random.fill(bytes) && random.fill(key->prefix);
  if (filled) {
    key->key = SecretBytes(std::span<const std::uint8_t>(bytes).first(kXChaCha20Poly1305KeyBytes));
    key->digest_key = SecretBytes(std::span<const std::uint8_t>(bytes).subspan(kXChaCha20Poly1305KeyBytes));
  }
  secure_wipe(bytes.data(), bytes.size());
  if (!filled) return fail(Error(kMergeFormatInvalid));
  return key;
}

std::vector<std::uint8_t> seal_value(SealingKey& key, const Json& value) {
  std::vector<std::uint8_t> plain = Json::to_cbor(value);
  std::array<std::uint8_t, kXChaCha20Poly1305NonceBytes> nonce{};
  std::memcpy(nonce.data(), key.prefix.data(), key.prefix.size());
  const std::uint64_t n = key.counter.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(nonce.data() + key.prefix.size(), &n, sizeof n);
  auto sealed = xchacha20poly1305_encrypt(key.key.span(), nonce, plain);
  secure_wipe(plain.data(), plain.size());
  if (!sealed) return {};
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<Json> open_value(const SealingKey& key, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kXChaCha20Poly1305NonceBytes) return std::nullopt;
  auto plain = xchacha20poly1305_decrypt(key.key.span(), sealed.first(kXChaCha20Poly1305NonceBytes),
                                         sealed.subspan(kXChaCha20Poly1305NonceBytes));
  if (!plain) return std::nullopt;
  Json value = Json::from_cbor(plain->span(), true, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Where the recording finds each entity's text: in what the commit writes for its seal (waited
// for only when the digests are due), or, for a caller without it, written here. The document
// writer writes every member of the typed form (map members sorted, texts byte for byte), so two
// entities of one kind are equal exactly when their texts are.
struct EntityTextSource {
  const VaultData& document;
  const vault::EntityTexts* texts = nullptr;
};

// The entity's text, from `written` when the commit wrote it; else `scratch` holds it.
std::string_view entity_text(const VaultData& document, const vault::WrittenEntities* written, const EntitySource& e,
                             WipedString& scratch) {
  if (written != nullptr) {
    if (e.active != nullptr) return written->records.element(static_cast<std::size_t>(e.active - document.records.data()));
    return written->recycle_bin.element(static_cast<std::size_t>(e.recycled - document.recycle_bin.data()));
  }
  scratch = e.active != nullptr ? vault::write_record_json(*e.active) : vault::write_recycle_bin_entry_json(*e.recycled);
  return {scratch.data(), scratch.size()};
}

// The keyed digests of `entities` (of the source's document) in their order, in four quarters at
// once: on a large vault this is most of the recording, and the commit's text writers are done
// by the time it runs.
// An active record's digest is kept beside its text for the next commit, which takes it again
// while the record stays as it is; the digests of another key are dropped first.
std::vector<Digest> entity_digests(const std::vector<std::pair<std::string_view, EntitySource>>& entities,
                                   const EntityTextSource& source, const std::shared_ptr<SealingKey>& sealing) {
  const SecretBytes& key = sealing->digest_key;
  const vault::WrittenEntities* written = source.texts != nullptr ? &source.texts->get() : nullptr;
  vault::RecordTexts* kept = written != nullptr ? written->record_texts.get() : nullptr;
  if (kept != nullptr && kept->digest_key != sealing) {
    for (auto& entry : kept->entries) entry->digest.reset();
    kept->digest_key = sealing;
  }
  std::vector<Digest> digests(entities.size());
  const auto range = [&](std::size_t from, std::size_t to) {
    WipedString scratch;
    for (std::size_t i = from; i < to; ++i) {
      const EntitySource& e = entities[i].second;
      Digest* slot = nullptr;
      if (kept != nullptr && e.active != nullptr)
        slot = &kept->entries[static_cast<std::size_t>(e.active - source.document.records.data())]->digest;
      if (slot != nullptr && *slot) {
        digests[i] = *slot;
        continue;
      }
      auto hashed = siphash128(key.span(), text_bytes(entity_text(source.document, written, e, scratch)));
      if (hashed) digests[i] = *hashed;
      if (slot != nullptr) *slot = digests[i];
    }
  };
  constexpr std::size_t kParts = 4;
  const std::size_t parts = entities.size() >= 256 ? kParts : 1;
  const auto bound = [&](std::size_t p) { return entities.size() * p / parts; };
  std::array<std::future<void>, kParts> others;
  for (std::size_t p = 1; p < parts; ++p)
    others[p] = std::async(std::launch::async | std::launch::deferred, range, bound(p), bound(p + 1));
  range(0, bound(1));
  for (std::size_t p = 1; p < parts; ++p) others[p].get();
  return digests;
}

KeptEntity sealed_entity(std::string_view id, const Digest& digest, const EntitySource& e, SealingKey& key) {
  auto sealed = std::make_shared<SealedEntity>();
  sealed->id = std::string(id);
  sealed->sealed = seal_value(key, e.value());
  return {digest, e.recycled != nullptr, std::move(sealed)};
}

Json sections_value(const TrackedSections& sections) {
  Json array = Json::array();
  for (const Json& s : sections) array.push_back(s);
  return array;
}

// The baseline of `document` as it is now, for the seal that follows.
std::shared_ptr<const SealedBaseline> full_baseline(const VaultData& document, const TrackedSections& sections,
                                                    const EntityTextSource& texts, std::shared_ptr<SealingKey> key) {
  auto out = std::make_shared<SealedBaseline>();
  out->key = std::move(key);
  out->sections = seal_value(*out->key, sections_value(sections));
  const auto entities = entity_sources(document);
  const std::vector<Digest> digests = entity_digests(entities, texts, out->key);
  out->entities.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i)
    out->entities.push_back(sealed_entity(entities[i].first, digests[i], entities[i].second, *out->key));
  return out;
}

// The session's baseline when a commit bound it to an envelope; whether that is the envelope the
// session holds now is `bound_to_held_envelope`.
const SealedBaseline* bound_baseline(const vault::VaultSession& session) {
  const auto* base = dynamic_cast<const SealedBaseline*>(session.recording_baseline.get());
  if (base == nullptr || session.recording_baseline_envelope.empty()) return nullptr;
  return base;
}

// The identity hashes the envelope's megabytes, so it is worked out on another thread while the
// recording's first steps read the working document (the identity reads only the envelope).
std::future<bool> bound_to_held_envelope(const vault::VaultSession& session) {
  return std::async(std::launch::async | std::launch::deferred, [&session] {
    return session.recording_baseline_envelope == vault::envelope_identity(session.file);
  });
}

std::optional<TrackedSections> opened_sections(const SealedBaseline& base) {
  auto value = open_value(*base.key, base.sections);
  if (!value || !value->is_array() || value->size() != std::tuple_size_v<TrackedSections>) return std::nullopt;
  TrackedSections out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::move((*value)[i]);
  return out;
}

void install_baseline(vault::VaultSession& session, std::shared_ptr<const SealedBaseline> base) {
  session.recording_baseline = std::move(base);
  session.recording_baseline_envelope.clear();  // bound by the commit once it has sealed
}

// The recording against the baseline: sections from its sealed copy, entities by their digests.
// A baseline that does not describe the envelope the session holds (`bound` false) is no
// baseline: nothing is done, as when its copy does not open. Nothing fails once the first stamp
// is taken.
Status record_from_baseline(vault::VaultSession& session, const SealedBaseline& base, std::future<bool> bound,
                            const EntityTextSource& texts, const vault::StoreContext& ctx) {
  VaultData& current = session.data;
  auto before = opened_sections(base);
  if (!before) return fail(Error(kPreviousStateUnavailable));
  auto after = tracked_sections(current);
  if (!after) return fail(after.error());
  const auto now = entity_sources(current);
  if (!bound.get()) return fail(Error(kPreviousStateUnavailable));
  auto replica = vault::load_sync_replica_id(ctx, current.vault_id);
  if (!replica) return fail(replica.error());

  // Which entities changed, and their old values, before the first stamp.
  auto next = std::make_shared<SealedBaseline>();
  next->key = base.key;
  next->entities.reserve(now.size());
  struct Change {
    std::string_view id;
    std::optional<Json> before;  // none: added
    const EntitySource* after;   // null: deleted
  };
  std::vector<Change> changes;
  const std::vector<Digest> digests = entity_digests(now, texts, base.key);
  const auto unchanged = [&](const KeptEntity& kept, std::size_t at) {
    return digests[at] && digests[at] == kept.digest && (now[at].second.recycled != nullptr) == kept.recycled;
  };
  auto o = base.entities.begin();
  auto n = now.begin();
  while (o != base.entities.end() || n != now.end()) {
    const auto at = static_cast<std::size_t>(n - now.begin());
    // The same text is the same entity, its id included: no ids to compare.
    if (o != base.entities.end() && n != now.end() && unchanged(*o, at)) {
      next->entities.push_back(*o);
      ++o;
      ++n;
      continue;
    }
    if (n == now.end() || (o != base.entities.end() && o->sealed->id < n->first)) {
      changes.push_back({o->sealed->id, Json{{"id", o->sealed->id}}, nullptr});
      ++o;
      continue;
    }
    const Digest& digest = digests[at];
    if (o == base.entities.end() || n->first < o->sealed->id) {
      changes.push_back({n->first, std::nullopt, &n->second});
      next->entities.push_back(sealed_entity(n->first, digest, n->second, *base.key));
    } else {
      auto old = open_value(*base.key, o->sealed->sealed);
      if (!old) return fail(Error(kPreviousStateUnavailable));
      changes.push_back({n->first, std::move(old), &n->second});
      next->entities.push_back(sealed_entity(n->first, digest, n->second, *base.key));
      ++o;
    }
    ++n;
  }
  next->sections = seal_value(*base.key, sections_value(*after));

  vault::SyncMetadata& metadata = current.sync_metadata;
  const Clock& clock = *ctx.model.clock;
  for (std::size_t i = 0; i < kTrackedSections.size(); ++i)
    stamp_local_changes((*before)[i], (*after)[i], "/" + std::string(kTrackedSections[i]), metadata, *replica, clock);
  const std::string path(kRecordEntitiesPath);
  for (const Change& c : changes) {
    const Json old_side = c.before ? Json::array({*c.before}) : Json::array();
    const Json new_side = c.after != nullptr ? Json::array({c.after->value()}) : Json::array();
    stamp_local_changes(old_side, new_side, path, metadata, *replica, clock);
  }
  install_baseline(session, std::move(next));
  return ok();
}

}  // namespace

Status record_kept_over(VaultData& kept, VaultData& discarded, const vault::StoreContext& ctx) {
  auto before = tracked_sections(discarded);
  if (!before) return fail(before.error());
  auto after = tracked_sections(kept);
  if (!after) return fail(after.error());
  auto replica = vault::load_sync_replica_id(ctx, kept.vault_id);
  if (!replica) return fail(replica.error());

  // The stamps of both; the security epoch stays the kept version's, whose key header is sent.
  vault::SyncMetadata metadata = merge_sync_metadata(kept.sync_metadata, discarded.sync_metadata);
  metadata.security_epoch = kept.sync_metadata.security_epoch;
  metadata.security_operation_id = kept.sync_metadata.security_operation_id;
  const Clock& clock = *ctx.model.clock;
  for (std::size_t i = 0; i < kTrackedSections.size(); ++i)
    stamp_local_changes((*before)[i], (*after)[i], "/" + std::string(kTrackedSections[i]), metadata, *replica, clock);
  stamp_record_entity_changes(discarded, kept, metadata, *replica, clock);
  kept.sync_metadata = std::move(metadata);
  return ok();
}

Status record_sync_changes(vault::VaultSession& session, const vault::StoreContext& ctx,
                           const vault::EntityTexts* texts) {
  VaultData& current = session.data;
  const bool read_only = current.server_sync.status == kSyncSchemaReadOnly;
  const EntityTextSource entity_texts{current, read_only ? nullptr : texts};
  // The document this session sealed last is known without opening the file.
  if (const SealedBaseline* base = read_only ? nullptr : bound_baseline(session))
    if (auto st = record_from_baseline(session, *base, bound_to_held_envelope(session), entity_texts, ctx);
        st || st.error() != kPreviousStateUnavailable)
      return st;

  auto previous = previous_document(session);
  if (!previous) return fail(previous.error());

  if (read_only) {
    session.recording_baseline.reset();
    auto before = comparable_form(*previous);
    if (!before) return fail(before.error());
    auto after = comparable_form(current);
    if (!after) return fail(after.error());
    if (*before != *after) {
      revert_to(current, std::move(*previous));
      return fail(Error(kSyncSchemaReadOnly));
    }
    return ok();  // nothing that is compared changed, so nothing is stamped
  }

  auto before = tracked_sections(*previous);
  if (!before) return fail(before.error());
  auto after = tracked_sections(current);
  if (!after) return fail(after.error());

  auto replica = vault::load_sync_replica_id(ctx, current.vault_id);
  if (!replica) return fail(replica.error());
  std::shared_ptr<SealingKey> key;
  if (const auto* held = dynamic_cast<const SealedBaseline*>(session.recording_baseline.get())) key = held->key;
  if (!key) {
    auto made = new_sealing_key(*ctx.env.random);
    if (made) key = std::move(*made);
  }

  vault::SyncMetadata& metadata = current.sync_metadata;
  const Clock& clock = *ctx.model.clock;
  for (std::size_t i = 0; i < kTrackedSections.size(); ++i)
    stamp_local_changes((*before)[i], (*after)[i], "/" + std::string(kTrackedSections[i]), metadata, *replica, clock);
  stamp_record_entity_changes(*previous, current, metadata, *replica, clock);
  // Without a key of its own the next commit reads the file again.
  if (key) install_baseline(session, full_baseline(current, *after, entity_texts, std::move(key)));
  else session.recording_baseline.reset();
  return ok();
}

void install_change_recording(vault::StoreContext& store) {
  store.hooks.sync.record_changes = [ctx = &store](vault::VaultSession& session, const vault::EntityTexts* texts) {
    return record_sync_changes(session, *ctx, texts);
  };
}

}  // namespace tessaryn::sync
