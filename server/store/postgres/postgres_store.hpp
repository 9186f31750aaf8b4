#pragma once
// The PostgreSQL store: a shared database several servers use at once, reached by a libpq
// connection URI that may name several hosts ("postgresql://a,b/db?target_session_attrs=read-write",
// so after a failover the connections made afresh find the new primary).
//
// Writers run READ COMMITTED, on as many connections at once as the pool has, and each locks
// the state it touches before it reads it (a transaction-scoped advisory lock per account, per
// failure window, per authorisation request), so a check and the write it guards hold together
// across servers while writers of other accounts go on side by side. When two writers still meet
// (a deadlock over two keys, two inserting the same new row, a content row released under
// another's file), one is rolled back and its work runs again from the start (a few times, after a
// short random wait). A transaction's work may therefore run more than once: it must not keep
// anything of a run it was not told succeeded. When the tries run out, the database went away, or
// a COMMIT's outcome could not be learnt, the answer is a retryable storage error
// (kRetryableStorageError); the client sends its request again. Readers run REPEATABLE READ READ
// ONLY and lock nothing.
#include <memory>
#include <string>

#include "common/result.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server {

// The newest schema version the migrations reach; version N means the same tables and columns as
// the SQLite store's version N.
inline constexpr int kPostgresSchemaVersion = 4;

// The text of migration `version` (1 … kPostgresSchemaVersion), as released.
const char* postgres_migration(int version);

// Connects to the database `uri` names and migrates it (under an advisory lock, so servers that
// start together migrate it once). No password of the URI appears in an error.
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& uri);

// `text` with every form of the URI's password in it replaced (for error texts that echo a
// part of the address).
std::string without_password(std::string text, const std::string& uri);

}  // namespace tessaryn::server
