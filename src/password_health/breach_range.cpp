/*
 * Looks up vault passwords in a breach range service, putting only the first five hex digits of
 * each SHA-1 into the request. The worker collects the password fields, filters them by scope,
 * cuts one page and groups it by prefix, so that each prefix is fetched once. The 35 remaining
 * digits are then searched for locally in the fetched body. A service failure becomes an "unknown"
 * entry for the fields of that prefix, while cancellation fails the whole page. The caller merges
 * a finished page into the state before asking for the next one, because the scopes "unchecked"
 * and "expired" depend on it.
 */
#include "password_health/breach_range.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "common/crypto.hpp"
#include "common/http.hpp"
#include "common/services.hpp"
#include "common/utf8.hpp"
#include "vault/model/field_classification.hpp"

namespace tessaryn::health {

namespace chr = std::chrono;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for empty text, so both callers check the length first.
bool all_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex_digit); }

// One line of a range body: 35 hex digits, ":", an unsigned count (one leading "+" allowed).
struct RangeLine {
  // Points into the body that was parsed and must not outlive it.
  std::string_view suffix;
  std::uint64_t count = 0;
};

// Strict about the suffix, lenient about white space around the line and the count: 35 hex digits
// followed by ": +12" give 12. A line without a colon or with an empty count gives nothing.
std::optional<RangeLine> parse_range_line(std::string_view raw) {
  const std::string_view line = trim_white_space(raw);
  const std::size_t colon = line.find(':');
  if (colon == line.npos) return std::nullopt;
  const std::string_view suffix = line.substr(0, colon);
  if (suffix.size() != 35 || !all_hex(suffix)) return std::nullopt;
  std::string_view count = trim_white_space(line.substr(colon + 1));
  if (!count.empty() && count.front() == '+') count.remove_prefix(1);
  // At most one "+" was removed above, so "++5" fails here, as does a minus sign.
  if (count.empty() || !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
  // A count that does not fit 64 bits makes the line invalid; it is not cut down to the largest
  // value.
  if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
  return RangeLine{suffix, value};
}

// Calls `f(line)` for each line split at "\n" (no line after a closing "\n") until it answers false.
template <typename F>
void for_each_line(std::string_view body, F&& f) {
  // "a\nb\n" gives "a" and "b": after the last newline the position equals the size and the loop
  // ends. An empty line in the middle is still passed on, and the range parser refuses it.
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t nl = body.find('\n', at);
    const std::size_t end = nl == body.npos ? body.size() : nl;
    if (!f(body.substr(at, end - at))) return;
    if (nl == body.npos) return;
    at = nl + 1;
  }
}

// Needed because the parser accepts lower-case digits while the suffixes computed here are upper
// case. The sizes are compared first, so the second text is not read past its end.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Bytes outside ASCII fail whether char is signed or not: they are either negative or above 0x7e.
bool is_retry_after_char(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

// Makes one request per call and sorts what goes wrong into the four failure kinds; repeating a
// request is left to fetch_range_with_retry.
class HttpRangeProvider final : public BreachRangeProvider {
 public:
  HttpRangeProvider(http::Client client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}

  RangeResult<std::string> fetch_password_range(std::string_view prefix, const CancelToken& cancel) override {
    if (cancel.cancelled()) return tl::unexpected(RangeFailure{RangeFetchError::Cancelled});
    // Checked before the address is built, so nothing but five hex digits can get into the path.
    if (prefix.size() != 5 || !all_hex(prefix)) return tl::unexpected(RangeFailure{RangeFetchError::InvalidResponse});
    http::Request request;
    request.url = SecretString(password_range_url(base_, prefix));
    request.headers.push_back({"User-Agent", WipedString(kRangeUserAgent)});
    // Asks the service to add made-up rows with a count of 0, so that the size of the answer tells
    // less about the prefix. Such a row does no harm here, since only a count above 0 is treated
    // as breached.
    request.headers.push_back({"Add-Padding", WipedString("true")});
    request.max_body_bytes = kMaxRangeBodyBytes;
    auto response = client_.send(request, cancel);
    if (!response) {
      const std::string& error = response.error();
      // Cancellation has to be told apart from a failed connection, because Unavailable is tried
      // again and Cancelled is not.
      if (error == http::kCancelled) return tl::unexpected(RangeFailure{RangeFetchError::Cancelled});
      // The answer had begun and its body could not be read: not a service that is away.
      if (error == http::kBodyTooLarge || http::broke_off_during_body(error))
        return tl::unexpected(RangeFailure{RangeFetchError::InvalidResponse});
      return tl::unexpected(RangeFailure{RangeFetchError::Unavailable});
    }
    // Comes before the general status check: 429 is no success either and would turn into
    // Unavailable, losing the wait the service asked for.
    if (response->status == 429)
      return tl::unexpected(
          RangeFailure{RangeFetchError::RateLimited, retry_after_seconds(response->header("Retry-After"))});
    // Any other status without success counts as Unavailable, so it is retried.
    if (!response->success()) return tl::unexpected(RangeFailure{RangeFetchError::Unavailable});
    std::string body(response->body.data(), response->body.size());
    // An error page sent with status 200 is stopped here instead of being read as "suffix not
    // found".
    if (!validate_range_body(body)) return tl::unexpected(RangeFailure{RangeFetchError::InvalidResponse});
    return body;
  }

 private:
  http::Client client_;
  std::string base_;
};

}  // namespace

// These words are stored as the error of a breach entry, so changing one also changes what new
// entries hold.
std::string_view range_error_text(RangeFetchError kind) {
  switch (kind) {
    case RangeFetchError::Cancelled: return "cancelled";
    case RangeFetchError::RateLimited: return "rate_limited";
    case RangeFetchError::Unavailable: return "network_unavailable";
    case RangeFetchError::InvalidResponse: return "invalid_response";
  }
  // Reached only if the value is none of the four enumerators; the switch has no default.
  return "invalid_response";
}

// The base is joined as it stands, so it should not end in a slash: base "B" and prefix "ABCDE"
// give "B/range/ABCDE".
std::string password_range_url(std::string_view base, std::string_view prefix) {
  std::string url(base);
  url += "/range/";
  url += prefix;
  return url;
}

// An address that is not https and a client that cannot be created give the same error, so the
// caller cannot tell them apart.
Result<std::unique_ptr<BreachRangeProvider>> breach_http_client(const EnvLookup& env) {
  std::string base = services::range_service_url(env);
  if (!base.starts_with("https://")) return fail(Error(kBreachProviderUnavailable));
  http::ClientOptions options;
  // Both limits apply to a single request; fetch_range_with_retry can send up to three for one
  // prefix.
  options.connect_timeout = chr::seconds(8);
  options.total_timeout = chr::seconds(20);
  auto client = http::Client::create(options, env);
  if (!client) return fail(Error(kBreachProviderUnavailable));
  return std::make_unique<HttpRangeProvider>(std::move(*client), std::move(base));
}

// The result lies between 1 and kMaxRetryAfterSeconds: "30" gives 30, while a missing header, "0"
// or a date gives 1. The lower bound keeps a retry from following at once.
std::uint32_t retry_after_seconds(std::optional<std::string_view> header) {
  if (!header || header->empty()) return 1;
  const std::string_view text = *header;
  if (!std::all_of(text.begin(), text.end(), is_retry_after_char)) return 1;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 1;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for 64 bits is still a number, and far above the cap.
  if (ec == std::errc::result_out_of_range) return kMaxRetryAfterSeconds;
  if (ec != std::errc() || end != text.data() + text.size()) return 1;
  if (value == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMaxRetryAfterSeconds));
}

// The result of the wait is dropped because sleep_unless_cancelled looks at the token itself
// before each slice. The object is built once and lives until the program ends, so the reference
// can be kept.
const Sleeper& token_sleeper() {
  static const Sleeper sleeper = [](chr::milliseconds slice, const CancelToken& cancel) { (void)cancel.wait_for(slice); };
  return sleeper;
}

// Sleeps in slices so that a cancel is noticed between them. The token is checked before a slice
// and not after the last one, so success does not prove that nobody cancelled; the callers check
// again before their next request. A duration of zero or less returns at once.
Status sleep_unless_cancelled(chr::milliseconds duration, const CancelToken& cancel, const Sleeper& sleep) {
  chr::milliseconds left = duration;
  while (left > chr::milliseconds::zero()) {
    if (cancel.cancelled()) return fail(Error(kBreachScanCancelled));
    const chr::milliseconds slice = std::min(left, kSleepSlice);
    sleep(slice, cancel);
    // Subtracts the slice that was asked for, not measured time, so a test's sleeper that returns
    // immediately still ends the loop.
    left -= slice;
  }
  return {};
}

// Makes at most three attempts. When the service is unavailable the waits are 500 ms and 1000 ms;
// after a rate limit the wait is the one taken from the header.
RangeResult<std::string> fetch_range_with_retry(BreachRangeProvider& provider, std::string_view prefix,
                                                const CancelToken& cancel, const Sleeper& sleep) {
  static constexpr chr::milliseconds kUnavailableWaits[] = {chr::milliseconds(500), chr::milliseconds(1000)};
  for (std::size_t attempt = 0;; ++attempt) {
    auto got = provider.fetch_password_range(prefix, cancel);
    if (got) return got;
    const RangeFailure failure = got.error();
    // Neither kind is asked again: the user wants to stop, or the service did answer, but with
    // something unreadable.
    if (failure.kind == RangeFetchError::Cancelled || failure.kind == RangeFetchError::InvalidResponse) return got;
    // Attempt 2 is the third and last, and its failure is returned without a wait. This also keeps
    // the index into the waits at 0 or 1.
    if (attempt == std::size(kUnavailableWaits)) return got;
    const chr::milliseconds wait = failure.kind == RangeFetchError::RateLimited
                                       ? chr::milliseconds(chr::seconds(failure.wait_seconds))
                                       : kUnavailableWaits[attempt];
    if (!sleep_unless_cancelled(wait, cancel, sleep)) return tl::unexpected(RangeFailure{RangeFetchError::Cancelled});
  }
}

// A sample, not a full check: only the first kRangeBodyCheckedLines lines are parsed. Faults
// further down are found by find_range_suffix_count.
bool validate_range_body(std::string_view body) {
  if (body.empty() || body.size() > kMaxRangeBodyBytes) return false;
  bool valid = true;
  std::size_t examined = 0;
  for_each_line(body, [&](std::string_view line) {
    // Stops once enough lines were good; valid is still true from the last one parsed.
    if (examined++ == kRangeBodyCheckedLines) return false;
    valid = parse_range_line(line).has_value();
    return valid;
  });
  return valid;
}

// Gives 0 for a suffix that is not listed. Reading stops at the match, so a malformed line fails
// only the suffixes that are not found before it, and two suffixes in the same body can end
// differently.
RangeResult<std::uint64_t> find_range_suffix_count(std::string_view body, std::string_view suffix) {
  RangeResult<std::uint64_t> found = 0;
  for_each_line(body, [&](std::string_view raw) {
    const auto line = parse_range_line(raw);
    if (!line) {
      found = tl::unexpected(RangeFailure{RangeFetchError::InvalidResponse});
      return false;
    }
    if (!equal_ascii_case(line->suffix, suffix)) return true;
    found = line->count;
    return false;
  });
  return found;
}

// The 40 zeros only give the buffer its length, and each is overwritten: 20 digest bytes with two
// digits each, so byte 0xA7 becomes "A7".
SecretString sha1_upper_hex(std::string_view text) {
  Sha1Digest digest = sha1({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  static constexpr char kDigits[] = "0123456789ABCDEF";
  SecretString hex(std::string_view("0000000000000000000000000000000000000000"));
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex.data()[2 * i] = kDigits[digest[i] >> 4];
    hex.data()[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  // The raw digest identifies the password as well as the hex text does, so it must not stay on
  // the stack.
  secure_wipe(digest.data(), digest.size());
  return hex;
}

// 5 + 35 = 40 digits. The same two lengths are required by fetch_password_range and
// parse_range_line, so the split cannot be moved in one place alone.
RangeSplit sha1_range_split(std::string_view secret) {
  const SecretString hex = sha1_upper_hex(secret);
  return {SecretString(hex.view().substr(0, 5)), SecretString(hex.view().substr(5))};
}

// Walks the template's fields, not the record's, so a value whose key the template does not have
// is no candidate. Records without a known template and empty values are skipped, and the recycle
// bin is not visited.
std::vector<PasswordBreachCandidate> collect_password_breach_candidates(const vault::VaultData& vault) {
  std::vector<PasswordBreachCandidate> out;
  for (const vault::Record& record : vault.records) {
    const vault::Template* tmpl = vault::find_template(vault.templates, record.template_id);
    if (tmpl == nullptr || record.fields.empty()) continue;
    for (const vault::TemplateField& field : tmpl->fields) {
      if (!vault::is_password_like_field(field)) continue;
      const auto value = record.fields.find(field.key);
      if (value == record.fields.end() || value->second.empty()) continue;
      PasswordBreachCandidate c{record.id, field.key, SecretString(value->second), {}, {}};
      if (auto meta = record.field_security_metadata.find(field.key); meta != record.field_security_metadata.end())
        c.password_updated_at = meta->second.secret_updated_at;
      // The first entry for the field is enough, since merge_breach_page keeps one per record and
      // field.
      for (const vault::BreachCheckCache& cached : vault.password_health.breach_results) {
        if (cached.record_id == record.id && cached.field_key == field.key) {
          c.last_checked_at = cached.checked_at;
          break;
        }
      }
      out.push_back(std::move(c));
    }
  }
  // Each page collects the candidates anew and an offset is a position in this list, so the order
  // has to be the same from one call to the next.
  std::stable_sort(out.begin(), out.end(), [](const PasswordBreachCandidate& a, const PasswordBreachCandidate& b) {
    return std::tie(a.record_id, a.field_key) < std::tie(b.record_id, b.field_key);
  });
  return out;
}

// The result points into candidates, which must outlive it and must not be resized meanwhile.
std::vector<const PasswordBreachCandidate*> breach_scan_candidates(
    const std::vector<PasswordBreachCandidate>& candidates, const BreachScanRequest& request,
    chr::system_clock::time_point now) {
  // The lower bound of 1 matters for paging: with 0 days, a field checked a moment ago would still
  // count as expired and the scope would not shrink.
  const std::int64_t stale_days = std::clamp<std::int64_t>(request.stale_days, 1, 3650);
  const auto keeps = [&](const PasswordBreachCandidate& c) {
    // "selected" without a record id keeps nothing rather than everything.
    if (request.scope == "selected") return !request.record_id.empty() && c.record_id == request.record_id;
    if (request.scope == "unchecked") return c.last_checked_at.empty();
    if (request.scope == "expired") {
      const auto checked = parse_rfc3339(c.last_checked_at);
      // A field without a readable check time counts as expired.
      if (!checked) return true;
      // Whole days, with the rest cut off: 29 days and 23 hours count as 29, which is not yet
      // stale when stale_days is 30.
      const auto days = chr::duration_cast<chr::days>(chr::time_point_cast<chr::nanoseconds>(now) - *checked).count();
      return days >= stale_days;
    }
    // Every other scope text keeps all candidates.
    return true;
  };
  std::vector<const PasswordBreachCandidate*> kept;
  for (const PasswordBreachCandidate& c : candidates)
    if (keeps(c)) kept.push_back(&c);
  return kept;
}

namespace {

// The fields of one prefix: their positions in the page and their suffixes.
struct PrefixGroup {
  std::vector<std::pair<std::size_t, SecretString>> members;
};

void wipe_prefix_groups(std::unordered_map<std::string, PrefixGroup>& groups) {
  std::vector<std::string> keys;
  for (auto& [prefix, group] : groups) {
    group.members.clear();  // each SecretString wipes itself
    keys.push_back(prefix);
  }
  groups.clear();
  for (std::string& k : keys) wipe_string(k);
}

// A scope whose list shrinks as pages commit: the fields of this page no longer pass, so the
// next page starts where this one did.
bool scope_shrinks(std::string_view scope) { return scope == "unchecked" || scope == "expired"; }

}  // namespace

// Only a missing provider or a cancel makes this fail. The vault is not changed; results reach it
// through merge_breach_page.
Result<BreachScanPage> password_breach_worker(const vault::VaultData& vault, const BreachScanRequest& request,
                                              const CancelToken& cancel, const BreachScanEnv& env) {
  const std::vector<PasswordBreachCandidate> candidates = collect_password_breach_candidates(vault);
  auto provider = env.provider();
  if (!provider || !*provider) return fail(Error(kBreachProviderUnavailable));
  // Read once, so the filter and all entries of the page share the same time.
  const chr::system_clock::time_point now = env.clock->now();
  const auto kept = breach_scan_candidates(candidates, request, now);

  BreachScanPage page;
  page.total_fields = kept.size();
  // An offset past the end becomes the total, which makes an empty page instead of a negative
  // width.
  const std::uint64_t start = std::min<std::uint64_t>(request.offset, page.total_fields);
  const auto next = vault::next_page_offset(page.total_fields, request.offset, request.limit,
                                            vault::kPasswordBreachPageCap);
  // With 12 fields, offset 10 and a limit of 5 below the cap, start is 10, end is 12 and two
  // fields are processed. A limit of 0 still moves on by one field, so paging cannot stand still.
  const std::uint64_t width = request.limit == 0 ? 1 : std::min(request.limit, vault::kPasswordBreachPageCap);
  const std::uint64_t end = std::min(page.total_fields, start + width);
  // With 10 unchecked fields and a limit of 4, the first page answers offset 0 again: after the
  // merge 6 fields are left, and the next four are at the front. Using 4 would skip them. Failed
  // fields leave the scope too, because their entries also carry a check time.
  if (next) page.next_offset = scope_shrinks(request.scope) ? start : *next;
  page.processed_fields = end - start;
  page.checked_at = format_rfc3339_z(now);

  // Insertion order of the groups is kept beside the map so the members' order is the page's.
  std::unordered_map<std::string, PrefixGroup> groups;
  // The unordered map has no fixed order, so this list decides the order of the requests.
  std::vector<std::string> group_order;
  for (std::uint64_t i = start; i < end; ++i) {
    RangeSplit split = sha1_range_split(kept[i]->secret.view());
    std::string prefix(split.prefix.view());
    auto [it, fresh] = groups.try_emplace(prefix);
    if (fresh) group_order.push_back(prefix);
    // The position is relative to the page, so it indexes outcomes directly. Fields with the same
    // password land in one group and cost one request.
    it->second.members.emplace_back(static_cast<std::size_t>(i - start), std::move(split.suffix));
    wipe_string(prefix);
  }

  // Each position belongs to exactly one group, so once the loop below has run to its end every
  // slot is filled and can be read without a check.
  std::vector<std::optional<RangeResult<std::uint64_t>>> outcomes(page.processed_fields);
  std::uint64_t completed = 0;
  // Shared by each way out on cancel; entries are built only after the loop, so no partial page
  // can be returned.
  const auto cancelled = [&]() -> Result<BreachScanPage> {
    wipe_prefix_groups(groups);
    for (std::string& p : group_order) wipe_string(p);
    return fail(Error(kBreachScanCancelled));
  };
  for (std::size_t g = 0; g < group_order.size(); ++g) {
    if (cancel.cancelled()) return cancelled();
    std::string& prefix = group_order[g];
    auto body = fetch_range_with_retry(**provider, prefix, cancel, env.sleep);
    // The group is moved out before its map node is erased. The prefix refers to group_order, not
    // to the map's key, so it stays valid for the erase and is wiped after its last use.
    PrefixGroup group = std::move(groups.at(prefix));
    groups.erase(prefix);
    wipe_string(prefix);
    // A fetch that was cancelled returns a failure like any other. Without this check its fields
    // would be recorded as unknown.
    if (cancel.cancelled()) return cancelled();
    for (auto& [position, suffix] : group.members) {
      if (body)
        outcomes[position] = find_range_suffix_count(*body, suffix.view());
      else
        outcomes[position] = tl::unexpected(body.error());
      // Drops the suffix as soon as its lookup is done instead of keeping it until the group ends.
      suffix = SecretString();
      ++completed;
      if (env.progress) env.progress(completed, page.processed_fields);
    }
    // The pause falls between groups only; after the last one no fields are left and the page is
    // finished at once.
    if (completed < page.processed_fields && !sleep_unless_cancelled(kPauseBetweenGroups, cancel, env.sleep))
      return cancelled();
  }

  page.entries.reserve(page.processed_fields);
  for (std::uint64_t i = 0; i < page.processed_fields; ++i) {
    // Back from page position to list position: with start 10, entry 1 belongs to kept[11].
    const PasswordBreachCandidate& c = *kept[start + i];
    const RangeResult<std::uint64_t>& outcome = *outcomes[i];
    vault::BreachCheckCache entry;
    entry.record_id = c.record_id;
    entry.field_key = c.field_key;
    entry.checked_at = page.checked_at;
    entry.provider_version = std::string((*provider)->password_range_provider_id());
    entry.provider = std::string(kPasswordRangeProvider);
    entry.password_updated_at = c.password_updated_at;
    if (outcome) {
      // A count of 0 means either that the suffix was not listed or that it was a padding row;
      // both are "not_found".
      entry.breached = *outcome > 0;
      entry.breach_count = *outcome;
      entry.status = *outcome > 0 ? "breached" : "not_found";
      if (*outcome > 0) ++page.breached_fields;
    } else {
      entry.error = std::string(range_error_text(outcome.error().kind));
      entry.status = "unknown";
      // A Cancelled outcome gets here only if the provider reports it while the token is not
      // cancelled. It is stored as unknown but not counted as failed.
      if (outcome.error().kind != RangeFetchError::Cancelled) ++page.failed_fields;
    }
    page.entries.push_back(std::move(entry));
  }
  return page;
}

// Takes the entries out of the page but leaves its counters, time and next offset, so it can still
// be written as a summary afterwards.
void merge_breach_page(vault::PasswordHealthState& state, BreachScanPage& page) {
  auto& results = state.breach_results;
  for (vault::BreachCheckCache& entry : page.entries) {
    // The old entry is removed before the new one is appended, which keeps one entry per record
    // and field and moves a rechecked field to the end.
    std::erase_if(results, [&](const vault::BreachCheckCache& old) {
      return old.record_id == entry.record_id && old.field_key == entry.field_key;
    });
    results.push_back(std::move(entry));
  }
  page.entries.clear();
  // Only the last page sets the time, so a scan that is broken off keeps the time of the last
  // complete one.
  if (!page.next_offset) state.last_breach_scan_at = page.checked_at;
}

// Writes the totals without the entries. In each statement the comma operator makes sure that the
// key is written before its value.
void write_breach_scan_page(json::JsonOut& out, const BreachPageSummary& page) {
  out.begin_object();
  out.plain_key("checkedAt"), out.string(page.checked_at);
  out.plain_key("totalFields"), out.u64(page.total_fields);
  out.plain_key("processedFields"), out.u64(page.processed_fields);
  vault::write_next_offset_field(out, page.next_offset);
  out.plain_key("breachedFields"), out.u64(page.breached_fields);
  out.plain_key("failedFields"), out.u64(page.failed_fields);
  out.end_object();
}

std::string password_health_progress_payload(std::string_view kind, std::uint64_t completed, std::uint64_t total) {
  json::JsonOut out;
  out.begin_object();
  out.plain_key("kind"), out.string(kind);
  out.plain_key("completed"), out.u64(completed);
  out.plain_key("total"), out.u64(total);
  out.end_object();
  // This refers to text owned by the writer, so it is copied into a string of its own before the
  // writer goes away.
  const WipedString& text = out.text();
  return std::string(text.data(), text.size());
}

}  // namespace tessaryn::health
