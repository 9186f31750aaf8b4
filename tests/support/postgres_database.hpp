#pragma once
// A database of its own for a test, in the throw-away PostgreSQL cluster scripts/with-postgres
// starts (TESSARYN_TEST_POSTGRES_URL: a superuser on loopback). Without that cluster a test using
// it is skipped, except on CI (CI=true), where it fails:
//
//   TESSARYN_SCRATCH_DATABASE(db);
//   auto store = open_store(db.url());
//
// The database gets a random name, so tests running at once never share one, and is dropped
// (its sessions ended first) when the object goes.
#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::testing {

// The superuser URL of the tests' cluster, or empty.
inline std::string postgres_admin_url() {
  const char* url = std::getenv("TESSARYN_TEST_POSTGRES_URL");
  return url ? std::string(url) : std::string();
}

// `url` naming database `name` instead of its own.
inline std::string postgres_url_of_database(const std::string& url, const std::string& name) {
  const auto scheme = url.find("://");
  const auto query = url.find('?');
  const std::string head = url.substr(0, query);
  const std::string tail = query == std::string::npos ? std::string() : url.substr(query);
  const auto slash = head.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return (slash == std::string::npos ? head : head.substr(0, slash)) + "/" + name + tail;
}

// Runs `sql` on the database `url` names; the first row's cells (text), or the error in `error`.
inline std::vector<std::string> postgres_query(const std::string& url, const std::string& sql,
                                               std::string* error = nullptr) {
  std::vector<std::string> cells;
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    if (error) *error = PQerrorMessage(conn);
    PQfinish(conn);
    return cells;
  }
  PGresult* r = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) {
    for (int c = 0; c < PQnfields(r); ++c) cells.emplace_back(PQgetvalue(r, 0, c));
  } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && error) {
    *error = PQresultErrorMessage(r);
  }
  PQclear(r);
  PQfinish(conn);
  return cells;
}

class ScratchDatabase {
 public:
  ScratchDatabase() {
    admin_ = postgres_admin_url();
    if (admin_.empty()) {
      why_ = "no PostgreSQL for the tests (run them under scripts/with-postgres)";
      return;
    }
    std::random_device random;
    name_ = "tessaryn_test_";
    for (int i = 0; i < 4; ++i) {
      char part[9];
      std::snprintf(part, sizeof part, "%08x", random());
      name_ += part;
    }
    std::string error;
    postgres_query(admin_, "CREATE DATABASE " + name_, &error);
    if (!error.empty()) {
      why_ = "the tests' PostgreSQL does not make a database: " + error;
      name_.clear();
      return;
    }
    url_ = postgres_url_of_database(admin_, name_);
  }
  ~ScratchDatabase() {
    if (!name_.empty()) postgres_query(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool ready() const { return !url_.empty(); }
  // Without a cluster CI fails the test rather than skipping it.
  // A cluster that was given but does not serve fails the test too.
  bool required() const {
    const char* ci = std::getenv("CI");
    return (ci && std::string_view(ci) == "true") || !admin_.empty();
  }
  const std::string& why() const { return why_; }

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // The cluster's superuser URL (its own database), for what a test does beside the store.
  const std::string& admin_url() const { return admin_; }
  // Runs `sql` on this database as the superuser.
  std::vector<std::string> query(const std::string& sql, std::string* error = nullptr) const {
    return postgres_query(url_, sql, error);
  }

 private:
  std::string admin_, name_, url_, why_;
};

}  // namespace tessaryn::testing

// Declares `name`, a ScratchDatabase, and skips (or on CI fails) the test without a cluster.
#define TESSARYN_SCRATCH_DATABASE(name)                                       \
  ::tessaryn::testing::ScratchDatabase name;                                  \
  if (!name.ready()) {                                                        \
    if (name.required()) FAIL() << name.why();                                \
    GTEST_SKIP() << name.why();                                               \
  }
