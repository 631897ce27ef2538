/*
 * Runs the database class against a real test server and compares what comes back with what was
 * sent, covering value kinds, transactions, errors and lost connections. The fixture's base
 * prepares the database, and the kinds table adds one column for each value kind under test. Where
 * a test must know whether something was committed, it asks through TestDatabase, a second
 * session, because the session under test also sees its own uncommitted rows. Most tests follow
 * the same path: open a connection from the test settings, write or select, then compare whole
 * values, where the kind counts as well as the content.
 */
#include "db/tavrix_db.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mariadb.hpp"

namespace virn {
namespace {

using testing::TestDatabase;

// Puts the kind in front of the value, so a failed comparison shows an integer 1 and a double 1 as
// different. Text is cut to 40 bytes to keep messages short.
std::string describe(const DbValue& value) {
  struct {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return "int " + std::to_string(v); }
    std::string operator()(double v) const { return "double " + std::to_string(v); }
    std::string operator()(const Decimal& v) const { return "decimal " + v.text; }
    std::string operator()(const std::string& v) const { return "text '" + v.substr(0, 40) + "'"; }
    std::string operator()(const Timestamp& v) const { return "time " + v.to_text(); }
  } visitor;
  return std::visit(visitor, value);
}

class TavrixDBTest : public testing::DatabaseTest {
 protected:
  // The base class runs first because the table needs its database. The table may already exist
  // from an earlier test, so it is emptied as well; TRUNCATE also restarts the ids, and ordering
  // by id then gives insertion order.
  void SetUp() override {
    DatabaseTest::SetUp();
    TestDatabase::execute(
        "CREATE TABLE IF NOT EXISTS kinds (id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, "
        "small TINYINT, f DOUBLE, real_value FLOAT, d DECIMAL(24,6), t LONGTEXT, v VARCHAR(20), "
        "ts DATETIME(6), day DATE, span TIME)");
    TestDatabase::execute("TRUNCATE TABLE kinds");
  }
};

// The fraction is 123456000 ns, a whole 123456 microseconds, so DATETIME(6) stores it without
// rounding and equality can be exact.
const Timestamp k_time = Timestamp::from_civil(2024, 3, 5, 13, 4, 5, 123456000);

TEST_F(TavrixDBTest, ParametersKeepTheirKind) {
  TavrixDB db(TestDatabase::settings());
  const struct {
    DbValue param;
    DbValue expected;
  } cases[] = {
      {std::int64_t{-9000000000123}, std::int64_t{-9000000000123}},
      {1.25, 1.25},
      {Decimal{"12345678901234.000001"}, Decimal{"12345678901234.000001"}},
      {std::string{"héllo wörld"}, std::string{"héllo wörld"}},
      {std::string{}, std::string{}},
      {k_time, k_time},
      {Timestamp::from_civil(1965, 12, 31, 23, 59, 59), Timestamp::from_civil(1965, 12, 31, 23, 59, 59)},
      {DbValue{}, DbValue{}},
  };
  // Values are equal only if they hold the same alternative, so an integer that came back as a
  // double or as text would fail even with the same digits.
  for (const auto& c : cases) {
    const DbValue got = db.get_value("SELECT %s AS v", {c.param});
    EXPECT_EQ(got, c.expected) << "param " << describe(c.param) << " came back as " << describe(got);
  }
}

TEST_F(TavrixDBTest, ColumnsArriveInTheirNaturalKinds) {
  TavrixDB db(TestDatabase::settings());
  // The unsigned value is 2^64 - 1, too large for the int64 parameter kind, so it is written into
  // the statement. The 0.5 has an exact binary form, so reading the FLOAT column back as a double
  // loses nothing.
  db.update("INSERT INTO kinds (i, u, small, f, real_value, d, t, v, ts, day, span) "
            "VALUES (%s, 18446744073709551615, -3, %s, 0.5, %s, %s, %s, %s, '2024-03-05', '01:02:03')",
            {std::int64_t{42}, 2.5, Decimal{"-0.000100"}, std::string{"text"}, std::string{"var"}, k_time});
  // Leaves each selected column NULL, so the second row checks NULL for every column type in the
  // table.
  db.update("INSERT INTO kinds (i) VALUES (NULL)", {});

  const std::vector<Row> rows =
      db.sql("SELECT i, u, small, f, real_value, d, t, v, ts, day, span FROM kinds ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  const Row expected = {
      {"i", std::int64_t{42}},
      // Beyond int64: the exact digits survive as a decimal.
      {"u", Decimal{"18446744073709551615"}},
      {"small", std::int64_t{-3}},
      {"f", 2.5},
      {"real_value", 0.5},
      {"d", Decimal{"-0.000100"}},
      {"t", std::string{"text"}},
      {"v", std::string{"var"}},
      {"ts", k_time},
      {"day", Timestamp::from_civil(2024, 3, 5)},
      {"span", std::string{"01:02:03"}},
  };
  // Comparing label by label names the column that differs; the size check after the loop catches
  // columns that were not expected.
  for (const auto& [label, value] : expected) {
    ASSERT_TRUE(rows[0].count(label)) << label;
    EXPECT_EQ(rows[0].at(label), value) << label << ": " << describe(rows[0].at(label));
  }
  EXPECT_EQ(rows[0].size(), expected.size());
  for (const auto& [label, value] : rows[1]) EXPECT_TRUE(is_null(value)) << label << ": " << describe(value);
}

TEST_F(TavrixDBTest, LongTextIsReadWhole) {
  TavrixDB db(TestDatabase::settings());
  std::string long_text(300000, 'x');
  // Breaks up the run of x with a letter every 997 bytes, so a lost or shifted chunk shows up.
  // Since 997 leaves 9 when divided by 26, the marks run a, j, s and so on instead of repeating
  // one letter.
  for (std::size_t i = 0; i < long_text.size(); i += 997) long_text[i] = static_cast<char>('a' + i % 26);
  // Short and long values in one result: buffers sized for one must not cut the other.
  db.update("INSERT INTO kinds (t) VALUES (%s), (%s), (%s)", {std::string{"short"}, long_text, std::string{}});
  const std::vector<Row> rows = db.sql("SELECT t FROM kinds ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("t"), DbValue{std::string{"short"}});
  EXPECT_EQ(std::get<std::string>(rows[1].at("t")), long_text);
  EXPECT_EQ(rows[2].at("t"), DbValue{std::string{}});
}

TEST_F(TavrixDBTest, RowsAreKeyedByLabelAndTheLaterDuplicateWins) {
  TavrixDB db(TestDatabase::settings());
  // A UNION takes its labels from the first SELECT, so the second row's 4, 5, 6 also arrive as a,
  // b, a. The last a wins there too, giving a = 6 and b = 5.
  const std::vector<Row> rows = db.sql("SELECT 1 AS a, 2 AS b, 3 AS a UNION ALL SELECT 4, 5, 6");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{{"a", std::int64_t{3}}, {"b", std::int64_t{2}}}));
  EXPECT_EQ(rows[1], (Row{{"a", std::int64_t{6}}, {"b", std::int64_t{5}}}));
  // The fixture has emptied the table, so a statement that matches no row must give an empty list
  // and not an error.
  EXPECT_TRUE(db.sql("SELECT 1 FROM kinds").empty());
}

TEST_F(TavrixDBTest, GetValueTakesTheFirstColumnOrTheFallback) {
  TavrixDB db(TestDatabase::settings());
  db.update("INSERT INTO kinds (i, v) VALUES (7, NULL)", {});
  const struct {
    const char* statement;
    DbValue fallback;
    DbValue expected;
  } cases[] = {
      {"SELECT i FROM kinds WHERE i = 8", DbValue{}, DbValue{}},
      {"SELECT i FROM kinds WHERE i = 8", std::int64_t{-1}, std::int64_t{-1}},
      // NULL in the row is a value, not a missing row.
      {"SELECT v FROM kinds WHERE i = 7", std::int64_t{-1}, DbValue{}},
      // The first column of the statement, not the first label in order.
      {"SELECT i AS z, 1 AS a FROM kinds", DbValue{}, std::int64_t{7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.get_value(c.statement, {}, c.fallback), c.expected) << c.statement;
  }
}

TEST_F(TavrixDBTest, InsertCommitsAndReturnsTheNewId) {
  TavrixDB db(TestDatabase::settings());
  const std::int64_t first = db.insert("INSERT INTO tserver (name, server_type) VALUES (%s, %s)",
                                       {std::string{"virn-a"}, std::int64_t{26}});
  const std::int64_t second = db.insert("INSERT INTO tserver (name, server_type) VALUES (%s, %s)",
                                        {std::string{"virn-b"}, std::int64_t{26}});
  EXPECT_GT(first, 0);
  // Holds because nothing else inserts into the table between the two calls and the server counts
  // ids up by one.
  EXPECT_EQ(second, first + 1);
  // Committed: another session sees both rows.
  EXPECT_EQ(TestDatabase::query("SELECT id_server FROM tserver").size(), 2u);
}

TEST_F(TavrixDBTest, OnlyInsertAndUpdateCommit) {
  TavrixDB db(TestDatabase::settings());
  // An INSERT run through sql returns no rows and stays pending in the open transaction, which the
  // other session cannot see.
  EXPECT_TRUE(db.sql("INSERT INTO tserver (name) VALUES ('pending')").empty());
  EXPECT_TRUE(TestDatabase::query("SELECT * FROM tserver").empty()) << "sql committed on its own";

  // Matches no row on purpose. Its commit closes the same transaction, so the one row that then
  // becomes visible is the pending INSERT from above.
  db.update("UPDATE tserver SET status = 1 WHERE id_server = %s", {std::int64_t{999}});
  EXPECT_EQ(TestDatabase::query("SELECT * FROM tserver").size(), 1u) << "update did not commit";
}

TEST_F(TavrixDBTest, ReadsStayInsideTheOpenTransaction) {
  TavrixDB reader(TestDatabase::settings());
  // This first read fixes the transaction's snapshot. The row added next by another session stays
  // hidden until commit ends the transaction and the following read takes a new snapshot.
  EXPECT_TRUE(reader.sql("SELECT * FROM tserver").empty());
  TestDatabase::execute("INSERT INTO tserver (name) VALUES ('later')");
  EXPECT_TRUE(reader.sql("SELECT * FROM tserver").empty()) << "the snapshot moved without a commit";
  reader.commit();
  EXPECT_EQ(reader.sql("SELECT * FROM tserver").size(), 1u);
}

TEST_F(TavrixDBTest, FailuresAreDatabaseErrors) {
  TavrixDB db(TestDatabase::settings());
  // In the first four cases the number of placeholders and parameters differs, in both directions
  // and down to none. The other three have matching counts but fail in the server: bad syntax, an
  // unknown table and a duplicate id.
  const struct {
    const char* statement;
    std::vector<DbValue> params;
  } cases[] = {
      {"SELECT %s, %s", {std::int64_t{1}}},
      {"SELECT %s", {std::int64_t{1}, std::int64_t{2}}},
      {"SELECT 1", {std::int64_t{1}}},
      {"SELECT %s", {}},
      {"SELEKT 1", {}},
      {"SELECT nothing FROM no_such_table", {}},
      {"INSERT INTO tserver (id_server) VALUES (1), (1)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(db.sql(c.statement, c.params), DatabaseError) << c.statement;
  }
  // The object stays usable after failed statements.
  EXPECT_EQ(db.get_value("SELECT 5"), DbValue{std::int64_t{5}});
}

TEST_F(TavrixDBTest, PlaceholderInsideQuotesIsText) {
  TavrixDB db(TestDatabase::settings());
  // Only the %s before the last AS stands outside quotes, so one parameter is enough. The doubled
  // quote in b and the backslash-escaped quote in c do not end their literals, and the backquoted
  // label keeps its %s too.
  const std::vector<Row> rows =
      db.sql("SELECT '%s' AS a, 'it''s %s' AS b, \"x\\\"%s\" AS c, %s AS `d%s`", {std::string{"value"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("a"), DbValue{std::string{"%s"}});
  EXPECT_EQ(rows[0].at("b"), DbValue{std::string{"it's %s"}});
  EXPECT_EQ(rows[0].at("c"), DbValue{std::string{"x\"%s"}});
  EXPECT_EQ(rows[0].at("d%s"), DbValue{std::string{"value"}});
}

TEST_F(TavrixDBTest, HostileTextStaysData) {
  TavrixDB db(TestDatabase::settings());
  // The quote would close a literal and the dashes would comment out the rest if the text were
  // pasted into the statement. The %s and ? inside the value must not count as placeholders
  // either.
  const std::string hostile = "x'); DROP TABLE tserver; -- \\' \" %s ?";
  db.insert("INSERT INTO tserver (name) VALUES (%s)", {hostile});
  EXPECT_EQ(db.get_value("SELECT name FROM tserver WHERE name = %s", {hostile}), DbValue{hostile});
  EXPECT_EQ(db.get_value("SELECT COUNT(*) FROM tserver"), DbValue{std::int64_t{1}});
}

TEST_F(TavrixDBTest, MissingSettingIsNamed) {
  for (const char* key : {"dbuser", "dbpass", "dbhost", "dbname"}) {
    // A fresh copy in each round, so exactly one key is missing and the error has to name that
    // one.
    SettingsMap settings = TestDatabase::settings();
    settings.erase(key);
    try {
      TavrixDB db(settings);
      ADD_FAILURE() << "connected without " << key;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

TEST_F(TavrixDBTest, ConnectFailuresNeverShowThePassword) {
  const std::string secret = "Sw0rdfish-not-the-password";
  SettingsMap wrong_password = TestDatabase::settings();
  wrong_password["dbpass"] = secret;
  SettingsMap wrong_database = TestDatabase::settings();
  wrong_database["dbname"] = "no_such_database";
  const std::string real_password = wrong_database["dbpass"];

  // Two different failures: a wrong password, and a correct password with an unknown database.
  // Each is checked against the password that was really used for that attempt.
  for (const auto& [settings, password] :
       {std::pair{wrong_password, secret}, std::pair{wrong_database, real_password}}) {
    try {
      TavrixDB db(settings);
      ADD_FAILURE() << "connected to " << settings.at("dbname") << " with a wrong setting";
    } catch (const DatabaseError& e) {
      EXPECT_NE(e.code(), 0u);
      EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
    }
  }
}

TEST_F(TavrixDBTest, TcpHostUsesTheLibraryDefaultPort) {
  SettingsMap settings = TestDatabase::settings();
  // A numeric address makes the client library use TCP; for the name localhost it would choose the
  // Unix socket and the port would play no part.
  settings["dbhost"] = "127.0.0.1";
  TavrixDB db(settings);
  EXPECT_EQ(db.get_value("SELECT 1"), DbValue{std::int64_t{1}});
}

// The library's default port reaches the test server too (MYSQL_TCP_PORT), so
// a closed port proves that dbport is what the connection uses.
TEST_F(TavrixDBTest, DbportChoosesTheTcpPort) {
  const char* server_port = std::getenv("MYSQL_TCP_PORT");
  ASSERT_NE(server_port, nullptr);
  // Bound but not listening: nothing answers there while it is held.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  // The port stays zero, so bind lets the kernel pick a free one; getsockname then reads it back
  // in network byte order, hence ntohs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed_port = std::to_string(ntohs(address.sin_port));

  SettingsMap settings = TestDatabase::settings();
  settings["dbhost"] = "127.0.0.1";
  settings["dbport"] = server_port;
  TavrixDB db(settings);
  // Asks the server for its own port, which shows that the connection reached the intended one.
  EXPECT_EQ(db.get_value("SELECT @@port"), DbValue{std::int64_t{std::stoll(server_port)}});
  settings["dbport"] = closed_port;
  EXPECT_THROW(TavrixDB{settings}, DatabaseError);
  ::close(closed);

  // Zero and 65536 lie just outside the valid range of 1 to 65535; the others are negative, have
  // trailing text or are empty. The message must name the setting, so a plain connection failure
  // would not pass.
  for (const char* refused : {"0", "65536", "-1", "3306x", ""}) {
    settings["dbport"] = refused;
    try {
      TavrixDB refused_db(settings);
      ADD_FAILURE() << "dbport '" << refused << "' accepted";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("'dbport'"), std::string::npos) << e.what();
    }
  }
}

TEST_F(TavrixDBTest, PrepareOnlyAsksTheServerWithoutRunning) {
  TavrixDB db(TestDatabase::settings());
  // The placeholders get no values, since the statement is only prepared. The commit that follows
  // would make a row visible if the statement had run after all.
  db.prepare_only("INSERT INTO tserver (name, server_type) VALUES (%s, %s)");
  db.commit();
  EXPECT_EQ(db.get_value("SELECT COUNT(*) FROM tserver"), DbValue{std::int64_t{0}});
  try {
    db.prepare_only("SELECT no_such_column FROM tserver");
    ADD_FAILURE() << "an unknown column was accepted";
  } catch (const DatabaseError& e) {
    // 1054 is the server's code for an unknown column, so the refusal comes from checking names
    // against the real table and not just from parsing.
    EXPECT_EQ(e.code(), 1054u) << e.what();
  }
}

TEST_F(TavrixDBTest, ReconnectsAfterServerRestart) {
  TavrixDB db(TestDatabase::settings());
  db.insert("INSERT INTO tserver (name) VALUES ('before')", {});
  // The restart ends the session under the open object. The row survives because insert had
  // committed it, and the next call has to connect again by itself.
  TestDatabase::restart_server();
  EXPECT_EQ(db.get_value("SELECT name FROM tserver"), DbValue{std::string{"before"}});

  // After an explicit disconnect, too, the next call opens a new connection.
  db.disconnect();
  EXPECT_EQ(db.get_value("SELECT COUNT(*) FROM tserver"), DbValue{std::int64_t{1}});
}

TEST_F(TavrixDBTest, ServerDownFailsEachCallUntilItIsBack) {
  TavrixDB db(TestDatabase::settings());
  testing::ServerOutage outage;
  // Repeated because a failed reconnection must not leave the object in a state where later calls
  // behave differently; commit has to report the outage as well.
  EXPECT_THROW(db.sql("SELECT 1"), DatabaseError);
  EXPECT_THROW(db.sql("SELECT 1"), DatabaseError);
  EXPECT_THROW(db.commit(), DatabaseError);
  outage.end();
  EXPECT_EQ(db.get_value("SELECT 2"), DbValue{std::int64_t{2}});
}

TEST_F(TavrixDBTest, ForkedCopyAbandonedLeavesTheParentSession) {
  // The optional lets the child destroy its copy at a chosen moment, since _exit runs no
  // destructors.
  std::optional<TavrixDB> db(std::in_place, TestDatabase::settings());
  const DbValue session = db->get_value("SELECT CONNECTION_ID()");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Parent and child share one socket after the fork. Abandon has to come before the destructor,
    // because an ordinary close would tell the server to end the session the parent still uses.
    db->abandon();
    db.reset();
    // Leaves without returning into the test runner, which would otherwise go on with the
    // remaining tests in the child as well.
    _exit(0);
  }
  int status = 0;
  // Waits until the child has destroyed its copy; checking the parent's session earlier would
  // prove nothing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The same session, not a reconnection: the child said no goodbye on it.
  EXPECT_EQ(db->get_value("SELECT CONNECTION_ID()"), session);
}

}  // namespace
}  // namespace virn
