#include "db/tavrix_db.hpp"
#include "util/fd.hpp"

#include <mysql.h>
#include <errmsg.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace virn {

namespace {

// Values bound to one execution, kept alive until the statement has run:
// MYSQL_BIND only points at them.
struct ParamBuffers {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> integers;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

// One result column: how it is fetched and where the fetched value lands.
struct Column {
  std::string label;
  enum class Kind { integer, floating, decimal, text, time, null } kind = Kind::text;
  bool is_unsigned = false;
  long long integer = 0;
  double floating = 0.0;
  MYSQL_TIME time{};
  std::string text;  // buffer for decimal and text columns
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
};

[[noreturn]] void throw_connection_error(MYSQL* cnx) {
  throw DatabaseError(mysql_errno(cnx), mysql_error(cnx));
}

[[noreturn]] void throw_statement_error(MYSQL_STMT* stmt) {
  throw DatabaseError(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
}

struct StatementCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using StatementHandle = std::unique_ptr<MYSQL_STMT, StatementCloser>;

struct ResultCloser {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultCloser>;

MYSQL_TIME to_mysql_time(const Timestamp& value) {
  using namespace std::chrono;
  const nanoseconds since_epoch{value.ns};
  const auto day = floor<days>(since_epoch);
  const year_month_day date{sys_days{day}};
  const auto in_day = since_epoch - day;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto us = duration_cast<microseconds>(in_day - h - m - s);

  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(static_cast<int>(date.year()));
  out.month = static_cast<unsigned>(date.month());
  out.day = static_cast<unsigned>(date.day());
  out.hour = static_cast<unsigned>(h.count());
  out.minute = static_cast<unsigned>(m.count());
  out.second = static_cast<unsigned>(s.count());
  out.second_part = static_cast<unsigned long>(us.count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

DbValue from_mysql_time(const MYSQL_TIME& value) {
  // A zero date ("0000-00-00") names no day; it reads as absent.
  if (value.month == 0 || value.day == 0) return DbValue{};
  return Timestamp::from_civil(static_cast<int>(value.year), value.month, value.day,
                               static_cast<int>(value.hour), static_cast<int>(value.minute),
                               static_cast<int>(value.second),
                               static_cast<std::int64_t>(value.second_part) * 1000);
}

// "%s" placeholders become the server's "?" markers. Quoted literals and
// quoted names are copied untouched (a "%s" inside them is data), and no
// other character of the statement is changed.
std::string to_server_placeholders(const std::string& statement) {
  std::string out;
  out.reserve(statement.size());
  char quote = 0;
  for (std::size_t i = 0; i < statement.size(); ++i) {
    const char c = statement[i];
    if (quote != 0) {
      out += c;
      if (c == '\\' && quote != '`' && i + 1 < statement.size()) {
        out += statement[++i];
      } else if (c == quote) {
        // A doubled quote stays inside the literal.
        if (i + 1 < statement.size() && statement[i + 1] == quote) {
          out += statement[++i];
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '%' && i + 1 < statement.size() && statement[i + 1] == 's') {
      out += '?';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

void bind_params(const std::vector<DbValue>& params, ParamBuffers& buffers) {
  const std::size_t n = params.size();
  buffers.binds.assign(n, MYSQL_BIND{});
  // Reserved up front so that the pointers taken below stay valid.
  buffers.integers.reserve(n);
  buffers.doubles.reserve(n);
  buffers.times.reserve(n);
  buffers.lengths.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& bind = buffers.binds[i];
    const DbValue& value = params[i];
    if (std::holds_alternative<std::monostate>(value)) {
      bind.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      buffers.integers.push_back(*integer);
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &buffers.integers.back();
    } else if (const auto* floating = std::get_if<double>(&value)) {
      buffers.doubles.push_back(*floating);
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &buffers.doubles.back();
    } else if (const auto* decimal = std::get_if<Decimal>(&value)) {
      buffers.lengths.push_back(static_cast<unsigned long>(decimal->text.size()));
      bind.buffer_type = MYSQL_TYPE_NEWDECIMAL;
      bind.buffer = const_cast<char*>(decimal->text.data());
      bind.buffer_length = buffers.lengths.back();
      bind.length = &buffers.lengths.back();
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      buffers.lengths.push_back(static_cast<unsigned long>(text->size()));
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text->data());
      bind.buffer_length = buffers.lengths.back();
      bind.length = &buffers.lengths.back();
    } else {
      buffers.times.push_back(to_mysql_time(std::get<Timestamp>(value)));
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &buffers.times.back();
    }
  }
}

Column::Kind kind_of(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Column::Kind::integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Column::Kind::floating;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return Column::Kind::decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Column::Kind::time;
    case MYSQL_TYPE_NULL:
      return Column::Kind::null;
    default:
      // Strings, blobs, JSON, enums and sets; TIME and BIT arrive as their text.
      return Column::Kind::text;
  }
}

void prepare_result_bind(const MYSQL_FIELD& field, Column& column, MYSQL_BIND& bind) {
  column.label.assign(field.name, field.name_length);
  column.kind = kind_of(field);
  column.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  bind.is_null = &column.is_null;
  bind.error = &column.truncated;
  bind.length = &column.length;
  switch (column.kind) {
    case Column::Kind::integer:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &column.integer;
      bind.is_unsigned = column.is_unsigned ? 1 : 0;
      break;
    case Column::Kind::floating:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.floating;
      break;
    case Column::Kind::time:
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &column.time;
      break;
    case Column::Kind::null:
      bind.buffer_type = MYSQL_TYPE_NULL;
      break;
    case Column::Kind::decimal:
    case Column::Kind::text:
      // max_length is the longest value of the stored result; a longer value
      // (should there be one) is read in full after the fetch.
      column.text.resize(std::max<unsigned long>(field.max_length, 1));
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = column.text.data();
      bind.buffer_length = static_cast<unsigned long>(column.text.size());
      break;
  }
}

DbValue value_of(MYSQL_STMT* stmt, unsigned index, Column& column) {
  if (column.is_null) return DbValue{};
  switch (column.kind) {
    case Column::Kind::integer:
      if (column.is_unsigned) {
        const auto value = static_cast<unsigned long long>(column.integer);
        if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
          // Only an unsigned BIGINT reaches this; its exact digits survive as text.
          return Decimal{std::to_string(value)};
        }
      }
      return static_cast<std::int64_t>(column.integer);
    case Column::Kind::floating:
      return column.floating;
    case Column::Kind::time:
      return from_mysql_time(column.time);
    case Column::Kind::null:
      return DbValue{};
    case Column::Kind::decimal:
    case Column::Kind::text:
      break;
  }
  std::string text;
  if (column.length <= column.text.size()) {
    text.assign(column.text.data(), column.length);
  } else {
    text.resize(column.length);
    MYSQL_BIND whole{};
    unsigned long length = 0;
    whole.buffer_type = MYSQL_TYPE_STRING;
    whole.buffer = text.data();
    whole.buffer_length = column.length;
    whole.length = &length;
    if (mysql_stmt_fetch_column(stmt, &whole, index, 0) != 0) throw_statement_error(stmt);
    text.resize(std::min<unsigned long>(length, column.length));
  }
  if (column.kind == Column::Kind::decimal) return Decimal{std::move(text)};
  return text;
}

}  // namespace

struct TavrixDB::Impl {
  std::string user;
  std::string password;
  std::string host;
  std::string database;
  unsigned port = 0;  // 0: the client library's default
  // Null when there is no connection: never opened, closed, abandoned, or a
  // reconnection failed. The next statement then tries to connect again.
  MYSQL* cnx = nullptr;

  ~Impl() { close(); }

  void close() noexcept {
    if (cnx != nullptr) {
      mysql_close(cnx);
      cnx = nullptr;
    }
  }

  void connect() {
    close();
    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr) throw DatabaseError(CR_OUT_OF_MEMORY, "MySQL client: out of memory");
    // Without dbport, the port, the socket and every option stay at the
    // client library's defaults (which honour MYSQL_TCP_PORT and
    // MYSQL_UNIX_PORT).
    if (mysql_real_connect(handle, host.c_str(), user.c_str(), password.c_str(), database.c_str(), port,
                           nullptr, 0) == nullptr) {
      DatabaseError error(mysql_errno(handle), mysql_error(handle));
      mysql_close(handle);
      throw error;
    }
    // The server starts sessions with autocommit on; reads must stay inside
    // one open transaction until insert or update commits.
    if (mysql_autocommit(handle, 0) != 0) {
      DatabaseError error(mysql_errno(handle), mysql_error(handle));
      mysql_close(handle);
      throw error;
    }
    cnx = handle;
  }

  void ensure_alive() {
    if (cnx != nullptr && mysql_ping(cnx) == 0) return;
    connect();
  }

  // Runs one statement. `insert_id` receives the id the server generated;
  // `first` the first column of the first row (rows are keyed by label, so
  // their column order is gone once they are built).
  StatementHandle prepared(const std::string& statement) {
    ensure_alive();
    StatementHandle stmt{mysql_stmt_init(cnx)};
    if (!stmt) throw_connection_error(cnx);
    const std::string text = to_server_placeholders(statement);
    if (mysql_stmt_prepare(stmt.get(), text.data(), static_cast<unsigned long>(text.size())) != 0) {
      throw_statement_error(stmt.get());
    }
    return stmt;
  }

  std::vector<Row> run(const std::string& statement, const std::vector<DbValue>& params,
                       std::uint64_t* insert_id, DbValue* first = nullptr) {
    const StatementHandle stmt = prepared(statement);
    const unsigned long placeholders = mysql_stmt_param_count(stmt.get());
    if (placeholders != params.size()) {
      throw DatabaseError(CR_PARAMS_NOT_BOUND,
                          fmt::format("Statement has {} placeholders but {} parameters were given",
                                      placeholders, params.size()));
    }
    ParamBuffers buffers;
    if (!params.empty()) {
      bind_params(params, buffers);
      if (mysql_stmt_bind_param(stmt.get(), buffers.binds.data()) != 0) throw_statement_error(stmt.get());
    }
    ResultHandle metadata{mysql_stmt_result_metadata(stmt.get())};
    if (!metadata && mysql_stmt_errno(stmt.get()) != 0) throw_statement_error(stmt.get());
    if (metadata) {
      const my_bool update_max_length = 1;
      mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    }
    if (mysql_stmt_execute(stmt.get()) != 0) throw_statement_error(stmt.get());
    if (!metadata) {
      if (insert_id != nullptr) *insert_id = mysql_stmt_insert_id(stmt.get());
      return {};
    }
    if (mysql_stmt_store_result(stmt.get()) != 0) throw_statement_error(stmt.get());
    return fetch_rows(stmt.get(), metadata.get(), first);
  }

  static std::vector<Row> fetch_rows(MYSQL_STMT* stmt, MYSQL_RES* metadata, DbValue* first) {
    const unsigned count = mysql_num_fields(metadata);
    const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
    std::vector<Column> columns(count);
    std::vector<MYSQL_BIND> binds(count, MYSQL_BIND{});
    for (unsigned i = 0; i < count; ++i) prepare_result_bind(fields[i], columns[i], binds[i]);
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) throw_statement_error(stmt);

    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(stmt)));
    for (;;) {
      const int status = mysql_stmt_fetch(stmt);
      if (status == MYSQL_NO_DATA) break;
      if (status != 0 && status != MYSQL_DATA_TRUNCATED) throw_statement_error(stmt);
      Row row;
      for (unsigned i = 0; i < count; ++i) {
        DbValue value = value_of(stmt, i, columns[i]);
        if (i == 0 && first != nullptr && rows.empty()) *first = value;
        // Later columns with the same label replace earlier ones.
        row.insert_or_assign(columns[i].label, std::move(value));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
};

namespace {

std::string required_setting(const SettingsMap& settings, const std::string& key) {
  const auto found = settings.find(key);
  if (found == settings.end()) throw DatabaseError(0, fmt::format("Missing database setting '{}'", key));
  return found->second;
}

// dbport is optional: Tavrix's own configuration names it only for a
// database away from the default port.
unsigned port_setting(const SettingsMap& settings) {
  const auto found = settings.find("dbport");
  if (found == settings.end()) return 0;
  const std::optional<std::int64_t> port = parse_integer_text(found->second);
  if (!port || *port < 1 || *port > 65535) {
    throw DatabaseError(0, fmt::format("Database setting 'dbport' is '{}': expected a port number from 1 to 65535",
                                       found->second));
  }
  return static_cast<unsigned>(*port);
}

}  // namespace

TavrixDB::TavrixDB(const SettingsMap& settings) : impl_(std::make_unique<Impl>()) {
  impl_->user = required_setting(settings, "dbuser");
  impl_->password = required_setting(settings, "dbpass");
  impl_->host = required_setting(settings, "dbhost");
  impl_->database = required_setting(settings, "dbname");
  impl_->port = port_setting(settings);
  impl_->connect();
}

TavrixDB::~TavrixDB() = default;

std::vector<Row> TavrixDB::sql(const std::string& statement, const std::vector<DbValue>& params) {
  return impl_->run(statement, params, nullptr);
}

DbValue TavrixDB::get_value(const std::string& statement, const std::vector<DbValue>& params,
                            const DbValue& fallback) {
  DbValue first;
  const std::vector<Row> rows = impl_->run(statement, params, nullptr, &first);
  if (rows.empty()) return fallback;
  return first;
}

std::int64_t TavrixDB::insert(const std::string& statement, const std::vector<DbValue>& params) {
  std::uint64_t id = 0;
  impl_->run(statement, params, &id);
  commit();
  return static_cast<std::int64_t>(id);
}

void TavrixDB::update(const std::string& statement, const std::vector<DbValue>& params) {
  impl_->run(statement, params, nullptr);
  commit();
}

void TavrixDB::commit() {
  if (impl_->cnx == nullptr) throw DatabaseError(CR_SERVER_GONE_ERROR, "MySQL server connection is closed");
  if (mysql_commit(impl_->cnx) != 0) throw_connection_error(impl_->cnx);
}

void TavrixDB::prepare_only(const std::string& statement) { impl_->prepared(statement); }

void TavrixDB::disconnect() { impl_->close(); }

void TavrixDB::reconnect() { impl_->ensure_alive(); }

void TavrixDB::abandon() {
  if (impl_->cnx == nullptr) return;
  // The socket is shared with the process that opened the connection, and
  // closing the handle would send it a goodbye that ends that session. So this
  // process's copy of the socket descriptor is first pointed at the null
  // device: the goodbye goes nowhere, the close releases only the copy, and
  // the handle's memory is freed.
  const my_socket socket = mysql_get_socket(impl_->cnx);
  const Fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (socket >= 0 && null_fd && ::dup2(null_fd.get(), socket) >= 0) {
    mysql_close(impl_->cnx);
  }
  // Without the null device the handle is dropped unclosed instead.
  impl_->cnx = nullptr;
}

}  // namespace virn
