#pragma once
// Test and benchmark helpers: a seeded random source, template fields and a vault of one record,
// a model environment with a fixed clock, and an independent builder of the document's text form
// as nlohmann::ordered_json, made by walking the same schema tables (unordered maps visited in
// their own iteration order, as the writer visits them).
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/random.hpp"
#include "json/schema.hpp"
#include "vault/model/constructors.hpp"

namespace tessaryn::vault::testing {

// A value's JSON text as a plain string, for comparing.
inline std::string text_of(const auto& value) {
  const WipedString text = json::to_json_text(value);
  return std::string(text.data(), text.size());
}

// splitmix64: deterministic bytes from a seed.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough for tests: 0 .. bound-1.
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
  Status fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, out.size() - i));
    }
    return ok();
  }

 private:
  std::uint64_t state_;
};

// A template field, text and optional unless told otherwise.
inline TemplateField field(std::string key, std::string label, std::string type = "text", bool sensitive = false,
                           bool required = false) {
  return new_template_field(std::move(key), std::move(label), std::move(type), sensitive, required, {});
}

// A vault with the category "cat" (网站) and one template "tpl" of the given type and fields, and
// one record of that template holding `values`.
struct OneRecordVault {
  VaultData vault;

  OneRecordVault(std::string type, std::vector<TemplateField> fields,
                 std::unordered_map<std::string, std::string> values) {
    Category category;
    category.id = "cat";
    category.name = "网站";
    vault.categories = {category};
    Template t;
    t.id = "tpl";
    t.type = std::move(type);
    t.fields = std::move(fields);
    vault.templates = {std::move(t)};
    Record r;
    r.id = "rec";
    r.category_id = "cat";
    r.template_id = "tpl";
    r.title = "记录";
    r.fields = std::move(values);
    vault.records = {std::move(r)};
  }
  Record& record() { return vault.records.front(); }
};

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// The time of TestEnv's clock, as the documents write it.
inline constexpr std::string_view kNow = "2024-05-01T08:00:00Z";

// A fixed clock, a seeded random source, a fake environment and host name, wired into a ModelEnv.
struct TestEnv {
  FixedClock clock{utc(2024, 5, 1, 8, 0, 0)};
  SeededRandom random{42};
  std::map<std::string, std::string> variables;
  std::optional<std::string> host;  // what gethostname() answers; nothing: it fails
  ModelEnv env{&clock, &random,
               [this](const char* name) -> std::optional<std::string> {
                 const auto it = variables.find(name);
                 if (it == variables.end()) return std::nullopt;
                 return it->second;
               },
               [this] { return host; }};
  TestEnv() = default;
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;
  operator const ModelEnv&() const { return env; }
};

// ---- the text form, built independently as an ordered_json ----

template <typename M>
nlohmann::ordered_json to_ordered_json(const M& value);

template <typename T>
nlohmann::ordered_json record_to_ordered_json(const T& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  json::for_each_field<T>([&](const auto& f) {
    const auto& v = record.*(f.member);
    if (f.emit == json::Emit::Never || (f.emit == json::Emit::UnlessUnset && json::is_unset(v))) return;
    object[std::string(f.key)] = to_ordered_json(v);
  });
  return object;
}

template <typename M>
nlohmann::ordered_json to_ordered_json(const M& value) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_integral_v<M>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (json::is_optional<M>::value) {
    return value ? to_ordered_json(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (json::is_vector<M>::value) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& element : value) array.push_back(to_ordered_json(element));
    return array;
  } else if constexpr (json::is_text_map<M>::value) {
    // Members in ascending key order, as the writer promises.
    std::map<std::string, const typename M::mapped_type*> sorted;
    for (const auto& [k, v] : value) sorted.emplace(k, &v);
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [k, v] : sorted) object[k] = to_ordered_json(*v);
    return object;
  } else if constexpr (json::has_enum_names<M>::value) {
    return nlohmann::ordered_json(std::string(json::enum_name(value)));
  } else {
    static_assert(json::has_schema<M>::value, "no JSON form for this member type");
    return record_to_ordered_json(value);
  }
}

}  // namespace tessaryn::vault::testing
