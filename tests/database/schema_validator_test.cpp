/*
 * Checks SchemaValidator's rules against small SQL schemas, one case per rule, along with the
 * order of calls the validator needs. Each entry of the cases table pairs a script with the
 * message validate() must throw, or with an empty message when the schema must pass. RulesByCase
 * turns every script into a Schema through schema_from_sql, builds a fresh validator and compares
 * the thrown text, prefix included. The string constants and the tree and vector_table helpers
 * build scripts from parts that already meet every other rule, so each case breaks only what it
 * sets out to break. The last two tests show that a failing validate() fails again when called a
 * second time, and that the per-table checks depend on the collection list that validate() fills.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/schema_validator.h"
#include "schema_fixtures.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::schema_from_sql;

// Every passing schema needs this table, and its name must match exactly: a lower-case
// 'configuration' is reported as missing. Its id INTEGER PRIMARY KEY and label TEXT UNIQUE NOT
// NULL also meet every collection rule, which matters because Configuration is itself checked as a
// collection, as the rowid case for it shows.
const std::string configuration =
    "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);";
// A second collection that foreign keys can point to, for valid keys as well as for the wrong
// parent of a vector table, so that a key can name something other than Plant.
const std::string person = "CREATE TABLE Person (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);";
// The collection most group tables belong to. Its height column is what makes a vector table that
// also declares height collide, reported as a duplicate attribute already defined in collection
// 'Plant'.
const std::string plant = "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, height REAL);";
// Each statement ends in a semicolon, so plain concatenation gives one multi-statement script. On
// its own this script is a case that must pass, and most cases append one or two tables to it.
const std::string base = configuration + person + plant;
// The parent key every vector table of Plant needs.
const std::string to_plant = "FOREIGN KEY (id) REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE";

// A collection whose code and name are neither UNIQUE nor a key, and one that refers to it.
const std::string zone = "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER, name TEXT);";
// Begins with a space so it can follow a REFERENCES clause directly. ON UPDATE CASCADE with ON
// DELETE SET NULL on a nullable column passes the action rules, which leaves only the referenced
// column to be judged in the key cases that use it.
const std::string actions = " ON UPDATE CASCADE ON DELETE SET NULL";
// Wraps columns in a Tree collection whose id and label already meet the collection rules. columns
// must not be empty, since a comma comes before it. For example, tree("x INTEGER") gives CREATE
// TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, x INTEGER);
std::string tree(const std::string& columns) {
    return "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, " + columns + ");";
}

// Builds a vector table with the composite primary key (id, vector_index) the rules demand, then
// extra_columns, then keys. The default key names Plant whatever the table is called, so a table
// for another collection, as in the Configuration_vector_x case, must pass its own key. keys may
// hold several constraints joined by commas, as the two-key cases do.
// vector_table("Plant_vector_heights", "h REAL") gives CREATE TABLE Plant_vector_heights (id
// INTEGER, vector_index INTEGER, h REAL, PRIMARY KEY (id, vector_index), FOREIGN KEY (id)
// REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE);
std::string vector_table(const std::string& name, const std::string& extra_columns, const std::string& keys = to_plant) {
    return "CREATE TABLE " + name + " (id INTEGER, vector_index INTEGER, " + extra_columns +
           ", PRIMARY KEY (id, vector_index), " + keys + ");";
}

// One row of the rule table: a script, and what validate() must do with the schema built from it.
struct Case {
    // May be empty, as in the first case, where a script with nothing in it must be refused for
    // lacking Configuration.
    std::string sql;
    // A non-empty message leaves out the prefix 'Failed to validate schema: ', which RulesByCase
    // adds before comparing.
    std::string error;  // empty: the schema conforms
};

// One case per rule, each schema breaking only the rule named by its message.
const Case cases[] = {
    // Configuration, then collection names.
    {"", "Schema must have a 'Configuration' table"},
    {"CREATE TABLE configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);",
     "Schema must have a 'Configuration' table"},
    {"CREATE TABLE Item_extra (x INTEGER);", "Schema must have a 'Configuration' table"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY); CREATE TABLE Item_extra (x INTEGER);",
     "Invalid collection name 'Item_extra': collection names cannot contain underscores"},
    {base, ""},

    // Collections.
    {configuration + "CREATE TABLE Plant (code INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);",
     "Collection 'Plant' must have 'id' as primary key"},
    {configuration + "CREATE TABLE Plant (id INTEGER, label TEXT UNIQUE NOT NULL);",
     "Collection 'Plant' must have 'id' as primary key"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY);", "Collection 'Plant' must have a 'label' column"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label INTEGER UNIQUE NOT NULL);",
     "Collection 'Plant' label column must be TEXT type"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label DATE_TIME UNIQUE NOT NULL);",
     "Collection 'Plant' label column must be TEXT type"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE);",
     "Collection 'Plant' label column must have NOT NULL constraint"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT NOT NULL, code TEXT, UNIQUE (label, code));",
     "Collection 'Plant' label column must have UNIQUE constraint"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT NOT NULL, UNIQUE (label));", ""},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT NOT NULL);"
                     "CREATE UNIQUE INDEX plant_label ON Plant(label);",
     ""},
    // Unique only among some rows: two elements could share a label.
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT NOT NULL, active INTEGER);"
                     "CREATE UNIQUE INDEX plant_label ON Plant(label) WHERE active = 1;",
     "Collection 'Plant' label column must have UNIQUE constraint"},
    {configuration + "CREATE TABLE Plant (id INTEGER, label TEXT UNIQUE NOT NULL, PRIMARY KEY (id DESC));", ""},

    // A collection's id must be its rowid, or element creation would misattribute group rows.
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY DESC, label TEXT UNIQUE NOT NULL);",
     "Collection 'Plant' must have 'id' as its rowid: declare it INTEGER PRIMARY KEY, without DESC or WITHOUT ROWID"},
    {configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL) WITHOUT ROWID;",
     "Collection 'Plant' must have 'id' as its rowid: declare it INTEGER PRIMARY KEY, without DESC or WITHOUT ROWID"},
    {configuration + "CREATE TABLE Plant (id TEXT PRIMARY KEY, label TEXT UNIQUE NOT NULL);",
     "Collection 'Plant' must have 'id' as its rowid: declare it INTEGER PRIMARY KEY, without DESC or WITHOUT ROWID"},
    {"CREATE TABLE Configuration (id INTEGER, label TEXT UNIQUE NOT NULL, PRIMARY KEY (id, label));",
     "Collection 'Configuration' must have 'id' as its rowid: declare it INTEGER PRIMARY KEY, without DESC or WITHOUT "
     "ROWID"},

    // Vector tables.
    {base + vector_table("Plant_vector_heights", "h REAL"), ""},
    {base + vector_table("Ghost_vector_values", "v REAL", "FOREIGN KEY (id) REFERENCES Plant(id)"),
     "Vector table 'Ghost_vector_values' references non-existent collection 'Ghost'"},
    {base + "CREATE TABLE Plant_vector_heights (vector_index INTEGER, h REAL);",
     "Vector table 'Plant_vector_heights' must have 'id' column"},
    {base + "CREATE TABLE Plant_vector_heights (id INTEGER PRIMARY KEY, vector_index INTEGER, h REAL, " + to_plant + ");",
     "Vector table 'Plant_vector_heights' must have composite primary key (id, vector_index), not just 'id'"},
    {base + "CREATE TABLE Plant_vector_heights (id INTEGER, h REAL, " + to_plant + ");",
     "Vector table 'Plant_vector_heights' must have 'vector_index' column"},
    {base + "CREATE TABLE Plant_vector_heights (id INTEGER, vector_index INTEGER, h REAL);",
     "Vector table 'Plant_vector_heights' must have foreign key to parent collection 'Plant'"},
    {base + vector_table("Plant_vector_heights", "h REAL",
                         "FOREIGN KEY (id) REFERENCES Person(id) ON DELETE CASCADE ON UPDATE CASCADE"),
     "Vector table 'Plant_vector_heights' must have foreign key to parent collection 'Plant'"},
    {base + vector_table("Plant_vector_heights", "h REAL",
                         "FOREIGN KEY (id) REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE NO ACTION"),
     "Vector table 'Plant_vector_heights' FK to parent must use ON DELETE CASCADE ON UPDATE CASCADE"},
    // The engine finds the parent whatever the letter case of the key's spelling, and so does the rule.
    {base + vector_table("Plant_vector_heights", "h REAL",
                         "FOREIGN KEY (id) REFERENCES plant(ID) ON DELETE CASCADE ON UPDATE CASCADE"),
     ""},

    // Set and time-series tables: the parent collection is not required.
    {base + "CREATE TABLE Ghost_set_tags (id INTEGER, tag TEXT, UNIQUE (id, tag));", ""},
    {base + "CREATE TABLE Ghost_time_series_data (id INTEGER, date_time TEXT, v REAL);", ""},
    // Every statement on a group table selects by id: a table without one could never be used.
    {base + "CREATE TABLE Plant_set_tags (plant_id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE, "
            "tag TEXT, UNIQUE (plant_id, tag));",
     "Set table 'Plant_set_tags' must have 'id' column"},
    {base + "CREATE TABLE Plant_time_series_load (plant_id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE "
            "CASCADE, date_time TEXT, output REAL, PRIMARY KEY (plant_id, date_time));",
     "Time series table 'Plant_time_series_load' must have 'id' column"},
    {base + "CREATE TABLE Plant_time_series_load (ID INTEGER, date_time TEXT, output REAL);",
     "Time series table 'Plant_time_series_load' must have 'id' column"},
    {base + "CREATE TABLE Plant_set_tags (id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE, tag TEXT);",
     "Set table 'Plant_set_tags' must have a UNIQUE constraint"},
    {base + "CREATE TABLE Plant_set_tags (id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE, "
            "tag TEXT, note TEXT, UNIQUE (id, tag));",
     "Set table 'Plant_set_tags' column 'note' must be part of a UNIQUE constraint"},
    {base + "CREATE TABLE Plant_set_tags (id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE, "
            "tag TEXT, note TEXT, UNIQUE (id, tag), UNIQUE (note, id));",
     ""},

    // Time-series files tables.
    {base + "CREATE TABLE Plant_time_series_files (data_file TEXT, load TEXT);", ""},
    {base + "CREATE TABLE Plant_time_series_files (data_file TEXT, date_file TEXT);",
     "Time series files table 'Plant_time_series_files' column 'date_file' must be TEXT type (for file paths)"},
    {base + "CREATE TABLE Plant_time_series_files (count INTEGER);",
     "Time series files table 'Plant_time_series_files' column 'count' must be TEXT type (for file paths)"},
    {base + "CREATE TABLE Ghost_time_series_files (data_file TEXT);",
     "Time series files table 'Ghost_time_series_files' references non-existent collection 'Ghost'"},

    // Attribute names within one collection and its group tables.
    {base + vector_table("Plant_vector_height", "height REAL"),
     "Duplicate attribute 'height' found in table 'Plant_vector_height' (already defined in collection 'Plant')"},
    {base + "CREATE TABLE Plant_time_series_a (id INTEGER, date_time TEXT, a REAL);"
            "CREATE TABLE Plant_time_series_b (id INTEGER, date_time TEXT, b REAL);",
     ""},
    {base + "CREATE TABLE Plant_time_series_a (id INTEGER, date_time TEXT, a REAL);"
            "CREATE TABLE Plant_time_series_b (id INTEGER, date_time TEXT, a REAL);",
     "Duplicate attribute 'a' found in table 'Plant_time_series_b' (already defined in collection 'Plant')"},
    {base + vector_table("Plant_vector_h_time_series_files", "height REAL"),
     "Duplicate attribute 'height' found in table 'Plant_vector_h_time_series_files' (already defined in collection "
     "'Plant')"},
    {base + vector_table("Plant_vector_a", "label TEXT"), ""},
    {base + vector_table("Plant_vector_a", "label TEXT") + vector_table("Plant_vector_b", "label TEXT"),
     "Duplicate attribute 'label' found in table 'Plant_vector_b' (already defined in collection 'Plant')"},
    {"CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, x REAL);" + person + plant +
         vector_table("Configuration_vector_x", "x REAL",
                      "FOREIGN KEY (id) REFERENCES Configuration(id) ON DELETE CASCADE ON UPDATE CASCADE"),
     ""},

    // Foreign keys.
    {base + "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, "
            "parent_id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE SET NULL ON UPDATE CASCADE);",
     "Foreign key column 'parent_id' in table 'Tree' has ON DELETE SET NULL but NOT NULL constraint"},
    {base + "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, "
            "owner INTEGER REFERENCES Person(id) ON UPDATE CASCADE ON DELETE SET NULL);",
     "Foreign key column 'owner' in table 'Tree' should follow naming pattern '<collection>_id'"},
    {base + "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, "
            "person_owner INTEGER REFERENCES Person(id) ON UPDATE CASCADE ON DELETE SET NULL, "
            "Owner_ID INTEGER REFERENCES Person(id) ON UPDATE CASCADE ON DELETE CASCADE);",
     ""},
    {base + "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, "
            "owner_id INTEGER REFERENCES Person(id) ON UPDATE CASCADE ON DELETE RESTRICT);",
     "Foreign key 'owner_id' in table 'Tree' must use ON DELETE SET NULL or ON DELETE CASCADE"},
    {base + "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, "
            "owner_id INTEGER REFERENCES Person(id) ON DELETE RESTRICT);",
     "Foreign key 'owner_id' in table 'Tree' must use ON UPDATE CASCADE"},
    {base + vector_table("Plant_vector_h", "h REAL",
                         to_plant + ", FOREIGN KEY (id) REFERENCES Person(id) ON DELETE CASCADE ON UPDATE NO ACTION"),
     "Vector table 'Plant_vector_h' parent FK must use ON DELETE CASCADE ON UPDATE CASCADE"},
    {base + vector_table("Plant_vector_h", "person_id INTEGER",
                         to_plant + ", FOREIGN KEY (person_id) REFERENCES Person(id) ON DELETE CASCADE"),
     "Foreign key 'person_id' in table 'Plant_vector_h' must use ON UPDATE CASCADE"},
    {base + "CREATE TABLE Plant_time_series_load (id INTEGER REFERENCES Plant(id) ON DELETE NO ACTION "
            "ON UPDATE NO ACTION, date_time TEXT, output REAL);",
     ""},
    {base + "CREATE TABLE Plant_time_series_load (id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE SET NULL, "
            "date_time TEXT, output REAL);",
     "Foreign key column 'id' in table 'Plant_time_series_load' has ON DELETE SET NULL but NOT NULL constraint"},
    {base + "CREATE TABLE Plant_set_owners (id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE, "
            "keeper INTEGER REFERENCES Person(id) ON DELETE CASCADE ON UPDATE CASCADE, UNIQUE (id, keeper));",
     ""},
    {base + "CREATE TABLE Plant_set_owners (id INTEGER REFERENCES Plant(id) ON DELETE CASCADE, "
            "keeper TEXT, UNIQUE (id, keeper));",
     "Foreign key 'id' in table 'Plant_set_owners' must use ON UPDATE CASCADE"},

    // A key whose parent key the engine cannot find (neither the primary key nor a complete UNIQUE
    // index in the column's own collation) makes it refuse every write to the table.
    {base + zone + tree("zone_code INTEGER REFERENCES Zone(code)" + actions),
     "Foreign key 'zone_code' in table 'Tree' must reference a PRIMARY KEY or UNIQUE column, not 'Zone(code)'"},
    {base + zone + tree("zone_code INTEGER REFERENCES zone(CODE)" + actions),
     "Foreign key 'zone_code' in table 'Tree' must reference a PRIMARY KEY or UNIQUE column, not 'Zone(code)'"},
    {base + zone + "CREATE UNIQUE INDEX zone_code ON Zone(code) WHERE code > 0;" +
         tree("zone_code INTEGER REFERENCES Zone(code)" + actions),
     "Foreign key 'zone_code' in table 'Tree' must reference a PRIMARY KEY or UNIQUE column, not 'Zone(code)'"},
    {base + zone + "CREATE UNIQUE INDEX zone_name ON Zone(name COLLATE NOCASE);" +
         tree("zone_name TEXT REFERENCES Zone(name)" + actions),
     "Foreign key 'zone_name' in table 'Tree' must reference a PRIMARY KEY or UNIQUE column, not 'Zone(name)'"},
    {base + zone + "CREATE UNIQUE INDEX zone_code_name ON Zone(code, name);" +
         tree("zone_code INTEGER REFERENCES Zone(code)" + actions),
     "Foreign key 'zone_code' in table 'Tree' must reference a PRIMARY KEY or UNIQUE column, not 'Zone(code)'"},
    {base + zone + tree("zone_id INTEGER REFERENCES Zone(missing)" + actions),
     "Foreign key 'zone_id' in table 'Tree' must reference a PRIMARY KEY or UNIQUE column, not 'Zone(missing)'"},
    // The right one of two keys to one parent, in a group table too.
    {base + zone + tree("zone_id INTEGER REFERENCES Zone(id)" + actions + ", zone_code INTEGER REFERENCES Zone(code)" + actions),
     "Foreign key 'zone_code' in table 'Tree' must reference a PRIMARY KEY or UNIQUE column, not 'Zone(code)'"},
    {base + zone + "CREATE TABLE Plant_time_series_load (id INTEGER REFERENCES Plant(id), date_time TEXT, "
                   "zone_code INTEGER REFERENCES Zone(code));",
     "Foreign key 'zone_code' in table 'Plant_time_series_load' must reference a PRIMARY KEY or UNIQUE column, not "
     "'Zone(code)'"},
    // What the engine accepts passes: a unique index in the column's own collation, a composite
    // key in another order than its UNIQUE index, the primary key by default.
    {base + zone + "CREATE UNIQUE INDEX zone_code ON Zone(code);" + tree("zone_code INTEGER REFERENCES zone(Code)" + actions),
     ""},
    {base + "CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, name TEXT COLLATE NOCASE);"
            "CREATE UNIQUE INDEX zone_name ON Zone(name COLLATE nocase);" +
         tree("zone_name TEXT REFERENCES Zone(name)" + actions),
     ""},
    {base + zone + "CREATE UNIQUE INDEX zone_pair ON Zone(name, code);" +
         tree("zone_code INTEGER, zone_name TEXT, FOREIGN KEY (zone_code, zone_name) REFERENCES Zone(code, name)" + actions),
     ""},
    {base + zone + tree("zone_id INTEGER REFERENCES ZONE" + actions), ""},

    // A key to a table that does not exist: the engine refuses every write to the table, with or
    // without a value for the key, whatever kind the table is.
    {base + tree("fuel_id INTEGER REFERENCES Fuels(id)" + actions),
     "Foreign key 'fuel_id' in table 'Tree' references non-existent table 'Fuels'"},
    {base + tree("fuel_id INTEGER REFERENCES Fuels" + actions),
     "Foreign key 'fuel_id' in table 'Tree' references non-existent table 'Fuels'"},
    // A name that no table can have is reported as it is, never run.
    {base + tree("owner_id INTEGER REFERENCES \"Supplier WHERE label = ? OR 1 = 1 --\"(id)" + actions),
     "Foreign key 'owner_id' in table 'Tree' references non-existent table 'Supplier WHERE label = ? OR 1 = 1 --'"},
    {base + "CREATE TABLE Ghost_set_tags (id INTEGER REFERENCES Ghost(id) ON DELETE CASCADE ON UPDATE CASCADE, "
            "tag TEXT, UNIQUE (id, tag));",
     "Foreign key 'id' in table 'Ghost_set_tags' references non-existent table 'Ghost'"},
    {base + "CREATE TABLE Plant_time_series_load (id INTEGER REFERENCES Plant(id), date_time TEXT, "
            "fuel_id INTEGER REFERENCES Fuel(id));",
     "Foreign key 'fuel_id' in table 'Plant_time_series_load' references non-existent table 'Fuel'"},
};

// All cases run in this one test, so a failure is identified by the trace of its script rather
// than by a test name.
TEST(SchemaValidator, RulesByCase) {
    // Cases run in table order, but none depends on another, since each builds its own schema and
    // validator.
    for (const auto& c : cases) {
        // Any failing expectation below prints this case's SQL, the only way to tell which of the
        // many schemas broke.
        SCOPED_TRACE(c.sql);
        // A new Schema and validator for each case keep one case's outcome from reaching the next.
        const Schema schema = schema_from_sql(c.sql);
        SchemaValidator validator(schema);
        // An empty message means the whole schema must conform, so validate() must return
        // normally.
        if (c.error.empty()) {
            EXPECT_NO_THROW(validator.validate());
        } else {
            // Exact equality means the validator must report this rule and not another it checks
            // earlier. error_message runs the lambda, which captures the validator by reference,
            // and yields the message thrown by the call.
            EXPECT_EQ(error_message([&] { validator.validate(); }), "Failed to validate schema: " + c.error);
        }
    }
}

// The schema's Plant table lacks a label, a rule RulesByCase already covers. This test is about
// the exception type and about whether the answer repeats.
TEST(SchemaValidator, ThrowsRuntimeErrorAndGivesTheSameAnswerEachTime) {
    // Configuration is valid here, so the failure comes from Plant alone.
    const Schema schema = schema_from_sql(configuration + "CREATE TABLE Plant (id INTEGER PRIMARY KEY);");
    SchemaValidator validator(schema);
    // A second validate() on the same validator must throw again, so a failed run leaves nothing
    // behind that would let a later run pass.
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(validator.validate(), std::runtime_error);
    }
    // validation_error throws a std::runtime_error itself rather than returning one, whatever text
    // it is given.
    EXPECT_THROW(validator.validation_error("x"), std::runtime_error);
}

// The per-table checks can be called one at a time, but they read state that validate() builds.
TEST(SchemaValidator, StepsOneByOne) {
    // This schema passes as a whole in RulesByCase, so any error below comes from the order of
    // calls, not from the SQL.
    const Schema schema = schema_from_sql(base + vector_table("Plant_vector_heights", "h REAL"));
    SchemaValidator validator(schema);
    // Before validate() the collection list is empty, so even a sound vector table has no parent.
    EXPECT_EQ(error_message([&] { validator.validate_vector_table("Plant_vector_heights"); }),
              "Failed to validate schema: Vector table 'Plant_vector_heights' references non-existent collection "
              "'Plant'");
    // validate() fills the collection list, which is why the same check, repeated next, now finds
    // Plant and returns without throwing.
    validator.validate();
    validator.validate_vector_table("Plant_vector_heights");
    // The per-table checks ignore names the schema does not hold.
    validator.validate_collection("Missing");
    // Unlike the first call above, which threw for a table that exists but has no known parent,
    // this name gives no error, so a table's absence ends the check before any parent is looked
    // for.
    validator.validate_vector_table("Missing_vector_x");
    // The set check likewise returns without looking further when the table is absent.
    validator.validate_set_table("Missing_set_x");
    // For a files table this means the non-existent collection 'Missing' named by its prefix is
    // never reported, unlike the Ghost_time_series_files case, where the table exists.
    validator.validate_time_series_files_table("Missing_time_series_files");
}

}  // namespace
}  // namespace corvane
