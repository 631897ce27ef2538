#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/row.hpp"
#include "util/parse_config.hpp"

namespace virn {

// Every failure that comes from the database or its client library; carries
// the client's error code. Nothing else throws it, and no client-library type
// leaves db/.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(unsigned code, const std::string& message) : std::runtime_error(message), code_(code) {}
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// One connection to the Tavrix database. Statements keep "%s" placeholders;
// the parameters are bound through server-side prepared statements, never
// formatted into the text. Autocommit stays off: reads run inside the open
// transaction, insert and update commit. Every statement first pings the
// server and reconnects once when the connection has died.
//
// A connection belongs to the process that opened it: a forked worker must
// call `abandon()` on its inherited copy rather than close it.
class TavrixDB {
 public:
  // Connects with dbuser, dbpass, dbhost and dbname of the settings, and
  // dbport when it is there (else the client library's default port); a
  // missing key or a dbport that is no port number throws DatabaseError naming
  // it, before any connection is tried. As with every MariaDB client, dbhost
  // "localhost" means the local socket, where no port applies.
  explicit TavrixDB(const SettingsMap& settings);
  ~TavrixDB();
  TavrixDB(const TavrixDB&) = delete;
  TavrixDB& operator=(const TavrixDB&) = delete;

  std::vector<Row> sql(const std::string& statement, const std::vector<DbValue>& params = {});
  // First column of the first row, or `fallback` when there is no row; a NULL
  // first column gives the NULL value, not the fallback.
  DbValue get_value(const std::string& statement, const std::vector<DbValue>& params = {},
                    const DbValue& fallback = DbValue{});
  // Runs, commits, and returns the id the server generated.
  std::int64_t insert(const std::string& statement, const std::vector<DbValue>& params);
  void update(const std::string& statement, const std::vector<DbValue>& params);
  void commit();
  // Has the server prepare the statement and drops it unrun: the server
  // checks its tables, columns and this user's privileges for it (roles
  // included), and nothing is read or written. Throws DatabaseError with the
  // server's refusal.
  void prepare_only(const std::string& statement);
  void disconnect();
  void reconnect();

  // Drops the connection without ending its session, for the copy a forked
  // worker inherits: closing it there would end the parent's session. Only
  // this process's descriptor and memory are released; afterwards the object
  // holds no connection.
  void abandon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace virn
