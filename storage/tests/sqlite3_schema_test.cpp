// Opening SQLite files: the exact stored schema, upgrades of files written
// without `discarded_at`, and the errors of opening and initialising.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {
namespace {

using testing_support::RawDb;
using testing_support::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Builds CREATE TABLE text in the layout SQLite keeps in sqlite_master. Each definition sits on
// its own tab-indented line, every line but the last ends in a comma, and the closing parenthesis
// stands alone with no semicolon. For example, table("t", {"a INT", "b INT"}) gives "CREATE TABLE
// t (\n\ta INT,\n\tb INT\n)". A quoted name such as "\"trial_params\"" stays quoted in the text.
std::string table(const std::string& name, const std::vector<std::string>& lines) {
  std::string out = "CREATE TABLE " + name + " (\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += "\t" + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  return out + ")";
}

/// The stored definition of every table and named index, as SQLite keeps it.
Rows expected_master() {
  // Written out by hand because its SQL comment lines sit between column lines. table() would
  // append a comma to each of them.
  const std::string trials =
      "CREATE TABLE trials (\n"
      "\ttrial_id INTEGER NOT NULL,\n"
      "\tnumber INTEGER,\n"
      "\tstudy_id INTEGER,\n"
      "\tstate VARCHAR(8) NOT NULL,\n"
      "\tdatetime_start DATETIME,\n"
      "\tdatetime_complete DATETIME,\n"
      "\t-- Volmera-specific column; it is not part of Sorbell's SQLite schema.\n"
      "\t-- NULL means the trial is live. It hides the trial from reads and doubles as the\n"
      "\t-- synchronization cursor other processes use to pick up newly discarded trials.\n"
      "\t-- Stored as naive UTC, unlike datetime_start and datetime_complete above.\n"
      "\tdiscarded_at DATETIME,\n"
      "\tPRIMARY KEY (trial_id),\n"
      "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
      ")";
  // Each row is {type, name, sql}, listed in creation order to match kMasterQuery's ORDER BY
  // rowid. The name column holds the bare name even where the stored statement quotes it, as with
  // the attribute, param and value tables.
  return {
      {"table", "studies",
       table("studies", {"study_id INTEGER NOT NULL", "study_name VARCHAR(512) NOT NULL", "PRIMARY KEY (study_id)"})},
      {"index", "ix_studies_study_name", "CREATE UNIQUE INDEX ix_studies_study_name ON studies (study_name)"},
      {"table", "version_info",
       table("version_info", {"version_info_id INTEGER NOT NULL", "schema_version INTEGER",
                              "library_version VARCHAR(256)", "PRIMARY KEY (version_info_id)",
                              "CHECK (version_info_id=1)"})},
      {"table", "study_directions",
       table("study_directions",
             {"study_direction_id INTEGER NOT NULL", "direction VARCHAR(8) NOT NULL", "study_id INTEGER NOT NULL",
              "objective INTEGER NOT NULL", "PRIMARY KEY (study_direction_id)", "UNIQUE (study_id, objective)",
              "FOREIGN KEY(study_id) REFERENCES studies (study_id)"})},
      {"table", "trials", trials},
      {"table", "alembic_version",
       table("alembic_version",
             {"version_num VARCHAR(32) NOT NULL", "CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num)"})},
      {"table", "trial_heartbeats",
       table("trial_heartbeats", {"trial_heartbeat_id INTEGER NOT NULL", "trial_id INTEGER NOT NULL",
                                  "heartbeat DATETIME NOT NULL", "PRIMARY KEY (trial_heartbeat_id)",
                                  "UNIQUE (trial_id)", "FOREIGN KEY(trial_id) REFERENCES trials (trial_id)"})},
      {"table", "study_user_attributes",
       table("\"study_user_attributes\"",
             {"study_user_attribute_id INTEGER NOT NULL", "study_id INTEGER", "\"key\" VARCHAR(512)",
              "value_json TEXT", "PRIMARY KEY (study_user_attribute_id)",
              "FOREIGN KEY(study_id) REFERENCES studies (study_id)", "UNIQUE (study_id, \"key\")"})},
      {"table", "study_system_attributes",
       table("\"study_system_attributes\"",
             {"study_system_attribute_id INTEGER NOT NULL", "study_id INTEGER", "\"key\" VARCHAR(512)",
              "value_json TEXT", "PRIMARY KEY (study_system_attribute_id)", "UNIQUE (study_id, \"key\")",
              "FOREIGN KEY(study_id) REFERENCES studies (study_id)"})},
      {"table", "trial_user_attributes",
       table("\"trial_user_attributes\"",
             {"trial_user_attribute_id INTEGER NOT NULL", "trial_id INTEGER", "\"key\" VARCHAR(512)",
              "value_json TEXT", "PRIMARY KEY (trial_user_attribute_id)", "UNIQUE (trial_id, \"key\")",
              "FOREIGN KEY(trial_id) REFERENCES trials (trial_id)"})},
      {"table", "trial_system_attributes",
       table("\"trial_system_attributes\"",
             {"trial_system_attribute_id INTEGER NOT NULL", "trial_id INTEGER", "\"key\" VARCHAR(512)",
              "value_json TEXT", "PRIMARY KEY (trial_system_attribute_id)",
              "FOREIGN KEY(trial_id) REFERENCES trials (trial_id)", "UNIQUE (trial_id, \"key\")"})},
      {"table", "trial_params",
       table("\"trial_params\"", {"param_id INTEGER NOT NULL", "trial_id INTEGER", "param_name VARCHAR(512)",
                                  "param_value FLOAT", "distribution_json TEXT", "PRIMARY KEY (param_id)",
                                  "FOREIGN KEY(trial_id) REFERENCES trials (trial_id)",
                                  "UNIQUE (trial_id, param_name)"})},
      {"table", "trial_intermediate_values",
       table("\"trial_intermediate_values\"",
             {"trial_intermediate_value_id INTEGER NOT NULL", "trial_id INTEGER NOT NULL", "step INTEGER NOT NULL",
              "intermediate_value FLOAT", "intermediate_value_type VARCHAR(7) NOT NULL",
              "PRIMARY KEY (trial_intermediate_value_id)", "FOREIGN KEY(trial_id) REFERENCES trials (trial_id)",
              "UNIQUE (trial_id, step)"})},
      {"table", "trial_values",
       table("\"trial_values\"", {"trial_value_id INTEGER NOT NULL", "trial_id INTEGER NOT NULL",
                                  "objective INTEGER NOT NULL", "value FLOAT", "value_type VARCHAR(7) NOT NULL",
                                  "PRIMARY KEY (trial_value_id)",
                                  "FOREIGN KEY(trial_id) REFERENCES trials (trial_id)",
                                  "UNIQUE (trial_id, objective)"})},
      {"index", "trials_study_id_key", "CREATE INDEX trials_study_id_key ON trials (study_id)"},
      {"index", "trials_study_id_number_key", "CREATE INDEX trials_study_id_number_key ON trials (study_id, number)"},
      {"index", "trials_study_id_discarded_at_key",
       "CREATE INDEX trials_study_id_discarded_at_key ON trials (study_id, discarded_at)"},
  };
}

// Automatic indexes made for PRIMARY KEY and UNIQUE constraints have a NULL sql, so this filter
// leaves only tables and named indexes. Ordering by rowid gives creation order.
constexpr const char* kMasterQuery = "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid";

/// A file in the schema as it was before `discarded_at`: the same tables
/// without the column and without the two added indexes.
void write_schema_without_discarded_at(const std::string& path) {
  // Callers must pass a path that has no tables yet, since the statements below have no IF NOT
  // EXISTS.
  RawDb db(path);
  // Compared with expected_master(), this layout lacks trial_heartbeats, alembic_version, both
  // study attribute tables, the foreign keys of the trial_* tables, discarded_at and two of the
  // three trials indexes. The seed rows give later checks something to find after an upgrade:
  // version 12 with library '3.6.1', one maximising study, a complete trial with value 0.5 and a
  // running one.
  db.exec(
      "CREATE TABLE studies (study_id INTEGER NOT NULL, study_name VARCHAR(512) NOT NULL, PRIMARY KEY (study_id));"
      "CREATE UNIQUE INDEX ix_studies_study_name ON studies (study_name);"
      "CREATE TABLE version_info (version_info_id INTEGER NOT NULL, schema_version INTEGER, library_version "
      "VARCHAR(256), PRIMARY KEY (version_info_id), CHECK (version_info_id=1));"
      "CREATE TABLE study_directions (study_direction_id INTEGER NOT NULL, direction VARCHAR(8) NOT NULL, study_id "
      "INTEGER NOT NULL, objective INTEGER NOT NULL, PRIMARY KEY (study_direction_id), UNIQUE (study_id, objective), "
      "FOREIGN KEY(study_id) REFERENCES studies (study_id));"
      "CREATE TABLE trials (trial_id INTEGER NOT NULL, number INTEGER, study_id INTEGER, state VARCHAR(8) NOT NULL, "
      "datetime_start DATETIME, datetime_complete DATETIME, PRIMARY KEY (trial_id), FOREIGN KEY(study_id) "
      "REFERENCES studies (study_id));"
      "CREATE TABLE trial_values (trial_value_id INTEGER NOT NULL, trial_id INTEGER NOT NULL, objective INTEGER NOT "
      "NULL, value FLOAT, value_type VARCHAR(7) NOT NULL, PRIMARY KEY (trial_value_id), FOREIGN KEY(trial_id) "
      "REFERENCES trials (trial_id), UNIQUE (trial_id, objective));"
      "CREATE TABLE trial_params (param_id INTEGER NOT NULL, trial_id INTEGER, param_name VARCHAR(512), "
      "param_value FLOAT, distribution_json TEXT, PRIMARY KEY (param_id), UNIQUE (trial_id, param_name));"
      "CREATE TABLE trial_user_attributes (trial_user_attribute_id INTEGER NOT NULL, trial_id INTEGER, \"key\" "
      "VARCHAR(512), value_json TEXT, PRIMARY KEY (trial_user_attribute_id), UNIQUE (trial_id, \"key\"));"
      "CREATE TABLE trial_system_attributes (trial_system_attribute_id INTEGER NOT NULL, trial_id INTEGER, \"key\" "
      "VARCHAR(512), value_json TEXT, PRIMARY KEY (trial_system_attribute_id), UNIQUE (trial_id, \"key\"));"
      "CREATE TABLE trial_intermediate_values (trial_intermediate_value_id INTEGER NOT NULL, trial_id INTEGER NOT "
      "NULL, step INTEGER NOT NULL, intermediate_value FLOAT, intermediate_value_type VARCHAR(7) NOT NULL, PRIMARY "
      "KEY (trial_intermediate_value_id), UNIQUE (trial_id, step));"
      "CREATE INDEX trials_study_id_key ON trials (study_id);"
      "INSERT INTO version_info VALUES (1, 12, '3.6.1');"
      "INSERT INTO studies VALUES (1, 'old');"
      "INSERT INTO study_directions VALUES (1, 'MAXIMIZE', 1, 0);"
      "INSERT INTO trials VALUES (1, 0, 1, 'COMPLETE', '2020-01-01 00:00:00.000000', '2020-01-01 00:00:01.000000');"
      "INSERT INTO trials VALUES (2, 1, 1, 'RUNNING', '2020-01-01 00:00:02.000000', NULL);"
      "INSERT INTO trial_values VALUES (1, 1, 0, 0.5, 'FINITE');");
}

// dir_ is a fresh temporary directory for each test, and every database path is built with
// dir_.file.
class SQLite3SchemaTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// new_with_option(path, false) opens without writing a schema, so has_discarded_at stays false
// until create_database runs.
TEST_F(SQLite3SchemaTest, NewFileGetsTheExactSchemaAndVersionRow) {
  const std::string path = dir_.file("new.db");
  auto storage = SQLite3Storage::new_with_option(path, false);
  ASSERT_TRUE(storage) << storage.error().to_string();
  EXPECT_FALSE((*storage)->has_discarded_at());
  ASSERT_TRUE((*storage)->create_database());
  EXPECT_TRUE((*storage)->has_discarded_at());

  RawDb db(path);
  const Rows master = db.rows(kMasterQuery);
  const Rows expected = expected_master();
  ASSERT_EQ(master.size(), expected.size());
  // SCOPED_TRACE names the table or index, so a mismatch points to the object whose stored text
  // differs.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i][1]);
    EXPECT_EQ(master[i], expected[i]);
  }
  // The thirteen table rows of expected_master; no AUTOINCREMENT column exists, so no
  // sqlite_sequence table appears.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 13);
  // A new file gets the script's version row, schema 12 and library "4.6.0.dev", while
  // alembic_version is created empty.
  EXPECT_EQ(db.rows("SELECT * FROM version_info"), (Rows{{"1", "12", "4.6.0.dev"}}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM alembic_version"), 0);
}

TEST_F(SQLite3SchemaTest, SchemaScriptIsTheStoredTextWithItsComments) {
  // Each statement of the script, less "IF NOT EXISTS" and its semicolon,
  // is what SQLite stores; the index comments precede their statements.
  const std::string script(kSQLite3SchemaScript);
  EXPECT_TRUE(script.starts_with("CREATE TABLE IF NOT EXISTS studies (\n\tstudy_id INTEGER NOT NULL,\n"));
  // The script's last statement is the version insert, and it has no trailing semicolon.
  EXPECT_TRUE(script.ends_with("VALUES (1, 12, '4.6.0.dev')"));
  // The exact text of the index comment is pinned, including its line breaks.
  EXPECT_NE(script.find("-- This composite index is not included in Sorbell's SQLite schema. Volmera adds it\n"
                        "-- to efficiently refresh trials by study and trial number.\n"
                        "CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number);\n"),
            std::string::npos);
  for (const auto& row : expected_master()) {
    std::string statement = row[2];
    // "CREATE TABLE " and "CREATE INDEX " are both 13 characters and "CREATE UNIQUE INDEX " is 20,
    // so the clause goes right after the keyword. For example, "CREATE INDEX trials_study_id_key
    // ON ..." becomes "CREATE INDEX IF NOT EXISTS trials_study_id_key ON ...".
    // ix_studies_study_name is the only unique index listed.
    statement.insert(row[0] == "table" ? 13 : (row[1] == "ix_studies_study_name" ? 20 : 13), "IF NOT EXISTS ");
    SCOPED_TRACE(statement);
    // The appended ";\n" requires each statement in the script to end its line.
    EXPECT_NE(script.find(statement + ";\n"), std::string::npos);
  }
}

// Without create_database a missing file is refused at once, by either form
// of its name, and nothing is made; a file that exists is kept as it is.
TEST_F(SQLite3SchemaTest, OpeningWithoutCreateDatabaseMakesNothing) {
  const std::string path = dir_.file("bare.db");
  // Covers the plain path and its "file:" URI form; the message quotes whichever form was passed.
  for (const std::string& name : {path, "file:" + path}) {
    SCOPED_TRACE(name);
    auto refused = open_sqlite3_storage(name, /*create_database=*/false, /*apply_discard=*/false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, SQLite3OpenStep::Open);
    EXPECT_EQ(refused.error().error.kind(), ErrorKind::StorageError);
    EXPECT_EQ(refused.error().error.message(), "Failed to open " + name + ": no such file");
    // Even a refused open leaves no file behind in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }

  { std::ofstream empty(path); }
  // A zero-length file counts as existing: it opens without create_database and gains no schema
  // objects.
  auto storage = open_sqlite3_storage(path, /*create_database=*/false, /*apply_discard=*/false);
  ASSERT_TRUE(storage) << storage.error().error.to_string();
  RawDb db(path);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(SQLite3SchemaTest, OldSchemaIsUpgradedAndKeepsItsVersionRow) {
  const std::string path = dir_.file("old.db");
  write_schema_without_discarded_at(path);
  auto storage = SQLite3Storage::new_with_option(path, false);
  ASSERT_TRUE(storage);
  EXPECT_FALSE((*storage)->has_discarded_at());
  // Before the upgrade, a discard is refused with a message that points to create_database.
  auto discard = (*storage)->discard_trials({1});
  ASSERT_FALSE(discard);
  EXPECT_EQ(discard.error().message(),
            "Cannot discard trials: the trials table has no `discarded_at` column. Open the database with "
            "create_database enabled to add it.");

  // On the old file, create_database adds the column and the two missing trials indexes. The next
  // check shows the old version row is kept rather than replaced with the new library version.
  ASSERT_TRUE((*storage)->create_database());
  EXPECT_TRUE((*storage)->has_discarded_at());
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT * FROM version_info"), (Rows{{"1", "12", "3.6.1"}}));
  // Rows that existed before the upgrade get a NULL discarded_at, so they stay live.
  EXPECT_EQ(db.rows("SELECT trial_id, discarded_at FROM trials ORDER BY trial_id"), (Rows{{"1", "NULL"}, {"2", "NULL"}}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'trials_%' ORDER BY name"),
            (Rows{{"trials_study_id_discarded_at_key"}, {"trials_study_id_key"}, {"trials_study_id_number_key"}}));
  // The script did not run: tables the old file lacked are still missing.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trial_heartbeats'"), 0);

  // The old rows read as before, and discards work now.
  auto trial = (*storage)->get_trial(1);
  ASSERT_TRUE(trial) << trial.error().to_string();
  // The state is read together with the old trial_values row, so the complete trial carries its
  // value 0.5.
  EXPECT_EQ(trial->state, TrialStateValues::complete({0.5}));
  ASSERT_TRUE((*storage)->discard_trials({2}));
  EXPECT_TRUE(db.value("SELECT discarded_at FROM trials WHERE trial_id = 2").has_value());
}

// open_sqlite3_storage(path, true, false) writes the schema. A second storage on that file then
// sees the column already present and leaves the stored text and the single version row as they
// were.
TEST_F(SQLite3SchemaTest, SecondCreateDatabaseChangesNothing) {
  const std::string path = dir_.file("twice.db");
  auto storage = open_sqlite3_storage(path, true, false);
  ASSERT_TRUE(storage);
  const Rows before = RawDb(path).rows(kMasterQuery);
  auto again = SQLite3Storage::new_with_option(path, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->has_discarded_at());
  ASSERT_TRUE((*again)->create_database());
  EXPECT_EQ(RawDb(path).rows(kMasterQuery), before);
  EXPECT_EQ(RawDb(path).count("SELECT COUNT(*) FROM version_info"), 1);
}

// This version_info has no trials table, so create_database fails at the trial lookup index. The
// whole change is then undone, leaving sqlite_master as before.
TEST_F(SQLite3SchemaTest, VersionTableWithoutTrialsFailsAndRollsBack) {
  const std::string path = dir_.file("partial.db");
  RawDb(path).exec("CREATE TABLE version_info (version_info_id INTEGER NOT NULL, PRIMARY KEY (version_info_id))");
  const Rows before = RawDb(path).rows(kMasterQuery);
  auto storage = SQLite3Storage::new_with_option(path, false);
  ASSERT_TRUE(storage);
  auto created = (*storage)->create_database();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(created.error().message(), "Failed to create trial lookup index: no such table: main.trials");
  // The error's location names the SQLite storage source.
  EXPECT_STREQ(created.error().location().file, "volmera_storage/src/sqlite3");
  EXPECT_EQ(RawDb(path).rows(kMasterQuery), before);
  // The storage stays usable.
  EXPECT_FALSE((*storage)->has_discarded_at());
  // After the rollback, queries still run on the connection; they fail only because the studies
  // table is missing.
  EXPECT_EQ((*storage)->get_studies().error().message(), "Database query failed: no such table: studies");
}

TEST_F(SQLite3SchemaTest, OpenErrorsNameThePath) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string missing_dir = dir_.file("no/such/dir/x.db");
  // The two-argument string constructor keeps the embedded NUL in an 11-character path. The
  // message shows that NUL escaped as \0.
  const Case cases[] = {
      {std::string("bad\0name.db", 11), "Failed to open bad\\0name.db: the path holds a NUL byte"},
      {missing_dir, "Failed to open " + missing_dir + ": unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto storage = SQLite3Storage::new_with_option(c.path, false);
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().kind(), ErrorKind::StorageError);
    EXPECT_EQ(storage.error().message(), c.message);
  }
  // The path cut at its NUL would be "bad" relative to the working directory, and no such file
  // appears.
  EXPECT_FALSE(std::filesystem::exists("bad"));
}

TEST_F(SQLite3SchemaTest, FactoryReportsTheFailingStep) {
  const std::string path = dir_.file("old.db");
  write_schema_without_discarded_at(path);
  // With apply_discard requested on a file that lacks the column and without create_database, the
  // factory fails at the ApplyDiscard step.
  auto refused = open_sqlite3_storage(path, /*create_database=*/false, /*apply_discard=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, SQLite3OpenStep::ApplyDiscard);
  EXPECT_EQ(refused.error().error.kind(), ErrorKind::StorageError);
  EXPECT_EQ(refused.error().error.message(),
            "apply_discard requires the Volmera-specific `discarded_at` column on the trials table. "
            "Open the database with create_database enabled to add it.");
  EXPECT_STREQ(refused.error().error.location().file, "volmera_storage/src/sqlite3");

  // create_database adds the column, so the same file then opens.
  auto opened = open_sqlite3_storage(path, true, true);
  ASSERT_TRUE(opened) << opened.error().error.to_string();
  EXPECT_TRUE((*opened)->may_omit_trials());

  // The one-argument form fails at Open for a path inside a missing directory.
  auto bad_open = open_sqlite3_storage(dir_.file("missing/x.db"));
  ASSERT_FALSE(bad_open);
  EXPECT_EQ(bad_open.error().step, SQLite3OpenStep::Open);

  const std::string partial = dir_.file("partial.db");
  // Failing at CreateDatabase here shows that the one-argument form runs create_database.
  RawDb(partial).exec("CREATE TABLE version_info (version_info_id INTEGER NOT NULL)");
  auto bad_create = open_sqlite3_storage(partial);
  ASSERT_FALSE(bad_create);
  EXPECT_EQ(bad_create.error().step, SQLite3OpenStep::CreateDatabase);
}

TEST_F(SQLite3SchemaTest, UriPathsAreAccepted) {
  const std::string path = dir_.file("uri.db");
  // A URI with a query string is accepted: the file at the plain path gets the full schema,
  // version row included.
  auto storage = open_sqlite3_storage("file:" + path + "?mode=rwc");
  ASSERT_TRUE(storage) << storage.error().error.to_string();
  EXPECT_EQ(RawDb(path).count("SELECT COUNT(*) FROM version_info"), 1);
}

TEST_F(SQLite3SchemaTest, ForeignKeysAreEnforced) {
  const std::string path = dir_.file("fk.db");
  auto storage = SQLite3Storage::new_with_option(path, false);
  ASSERT_TRUE(storage);
  ASSERT_TRUE((*storage)->create_database());
  // A trial attribute for a trial that does not exist breaks the foreign key.
  auto written = (*storage)->set_trial_attrs(42, {{AttrKey::user("k"), "v"}}, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Database query failed");
  EXPECT_EQ(RawDb(path).count("SELECT COUNT(*) FROM trial_user_attributes"), 0);
}

}  // namespace
}  // namespace volmera
