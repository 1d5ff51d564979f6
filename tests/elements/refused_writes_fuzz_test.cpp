/*
 * Runs a seeded random sequence of creates, updates and deletes on Plant, some built to be
 * refused, and checks each one against a model kept in a Plants map. predicted_refusal gives the
 * message a write must fail with, and apply updates the model when the write succeeds. After each
 * step, the three tables read through stored are compared row for row with the rows expected
 * builds from the model. A second copy of the model holds the state at the last commit, so a
 * rollback can restore the working copy from it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "element_fixture.h"

namespace corvane {
namespace {

using Rows = std::vector<std::vector<Value>>;

// What the test expects of one plant: its scalars and group rows.
struct Plant {
    std::string label;
    std::optional<double> efficiency;
    // Values in vector_index order starting at 1, as expected writes them out.
    std::vector<double> costs;
    // A set, since each tag is kept once per element and read back sorted by tag.
    std::set<std::string> tags;
};
using Plants = std::map<int64_t, Plant>;

// The attributes of one random write, and what the model predicts of it.
struct Write {
    std::optional<std::string> label;
    // A double for a valid value, or a string to make the write fail the REAL type check.
    std::optional<Value> efficiency;
    std::optional<std::vector<double>> costs;
    // May contain repeats, which the model predicts as a UNIQUE failure.
    std::optional<std::vector<std::string>> tags;
    // When true, the element carries an array that has no group table, which must be refused.
    bool height = false;

    // Builds the Element passed to create_element or update_element, setting only the attributes
    // this write holds.
    Element element() const {
        Element element;
        if (label) {
            element.set("label", *label);
        }
        if (efficiency) {
            if (const auto* real = std::get_if<double>(&*efficiency)) {
                element.set("efficiency", *real);
            } else {
                element.set("efficiency", std::get<std::string>(*efficiency));
            }
        }
        if (costs) {
            element.set("costs", *costs);
        }
        if (tags) {
            element.set("tag", *tags);
        }
        if (height) {
            element.set("height", {int64_t{1}});
        }
        return element;
    }
};

// The refusal the model expects, in the order the writes check and write: the element, the
// scalars' types, the arrays' tables, then the collection row, the set rows and the vector rows
// (tables by name). Empty when the write succeeds.
std::string predicted_refusal(const Plants& plants, const char* operation, std::optional<int64_t> id,
                              const Write& write) {
    const std::string op = operation;
    // An update with no attributes is refused before anything else; only updates pass an id.
    if (id && !write.label && !write.efficiency && !write.costs && !write.tags && !write.height) {
        return "Cannot update_element: element must have at least one attribute to update";
    }
    if (id && plants.count(*id) == 0) {
        return "Element not found: " + std::to_string(*id) + " in collection 'Plant'";
    }
    if (write.efficiency && std::holds_alternative<std::string>(*write.efficiency)) {
        return "Cannot " + op + ": type mismatch for column 'efficiency': expected REAL, got TEXT";
    }
    // Checked after the scalar types and before any row is written.
    if (write.height) {
        return "Cannot " + op +
               ": array 'height' does not match any vector, set, or time series table in collection 'Plant'";
    }
    // The label must differ from every other element's; an update may keep its own label.
    if (write.label) {
        for (const auto& [other, plant] : plants) {
            if (plant.label == *write.label && (!id || other != *id)) {
                return "Failed to execute statement: UNIQUE constraint failed: Plant.label";
            }
        }
    }
    if (write.tags && std::set<std::string>(write.tags->begin(), write.tags->end()).size() != write.tags->size()) {
        return "Failed to execute statement: UNIQUE constraint failed: Plant_set_tags.id, Plant_set_tags.tag";
    }
    // The skip_negative trigger ignores inserts of negative costs, and the write refuses when an
    // insert leaves no row.
    if (write.costs) {
        for (const double cost : *write.costs) {
            if (cost < 0) {
                return "Cannot " + op +
                       ": no row was inserted into 'Plant_vector_costs' (ignored by a conflict clause or a trigger)";
            }
        }
    }
    // An empty string means the write is expected to succeed.
    return {};
}

// Applies a successful write to the model: attributes absent from the write stay as they were, and
// tags collapse into a set.
void apply(Plant& plant, const Write& write) {
    if (write.label) {
        plant.label = *write.label;
    }
    if (write.efficiency) {
        // A write that succeeded never carried a text efficiency, which predicted_refusal refuses,
        // so the double is there.
        plant.efficiency = std::get<double>(*write.efficiency);
    }
    if (write.costs) {
        plant.costs = *write.costs;
    }
    if (write.tags) {
        plant.tags = std::set<std::string>(write.tags->begin(), write.tags->end());
    }
}

// The message of what `call` throws, or nothing when it succeeds.
template <typename Call>
std::string refusal_of(Call&& call) {
    // Only std::exception is caught; anything else thrown passes through and ends the test.
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Adds random writes and table reads to ElementsTest; the generator has a fixed seed, so every run
// takes the same steps and a failing step can be replayed.
class RefusedWritesFuzz : public test::ElementsTest {
protected:
    // Creates always get a label from twelve choices, L0 to L11, so labels collide often enough to
    // hit the UNIQUE check; other attributes appear at random.
    Write random_write(bool creating) {
        Write write;
        const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
        if (creating || chance(40)) {
            write.label = "L" + std::to_string(std::uniform_int_distribution<int>(0, 11)(random));
        }
        if (chance(50)) {
            // One in ten efficiencies is text, to be refused; the rest are quarter steps from 0 to
            // 1.75.
            write.efficiency = chance(10) ? Value{std::string("high")} : Value{0.25 * pick(8)};
        }
        if (chance(50)) {
            std::vector<double> costs(pick(4));
            for (double& cost : costs) {
                // 8% of costs are -1.0, which the trigger ignores.
                cost = chance(8) ? -1.0 : static_cast<double>(pick(100));
            }
            write.costs = costs;
        }
        if (chance(50)) {
            std::vector<std::string> tags(pick(4));
            for (auto& tag : tags) {
                // Tags are single letters a to e in lists of up to three, so repeats are common.
                tag = std::string(1, static_cast<char>('a' + pick(5)));
            }
            write.tags = tags;
        }
        // 4% of writes carry the refused height array.
        write.height = chance(4);
        return write;
    }

    // Uniform over 0 to count - 1; count must be at least 1.
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); }

    // The three tables as the model says they must read.
    std::vector<Rows> expected(const Plants& plants) {
        // Rows come in the orders stored's ORDER BY clauses give: plants by id from the map, costs
        // by index, tags sorted from the set.
        Rows scalars, costs, tags;
        for (const auto& [id, plant] : plants) {
            scalars.push_back({id, Value{plant.label},
                               plant.efficiency ? Value{*plant.efficiency} : Value{nullptr}});
            for (size_t i = 0; i < plant.costs.size(); ++i) {
                // vector_index counts from 1.
                costs.push_back({id, static_cast<int64_t>(i + 1), plant.costs[i]});
            }
            for (const auto& tag : plant.tags) {
                tags.push_back({id, Value{tag}});
            }
        }
        return {scalars, costs, tags};
    }

    // Reads the three tables in orders matching expected, so the two compare directly with ==.
    std::vector<Rows> stored() {
        return {rows("SELECT id, label, efficiency FROM Plant ORDER BY id"),
                rows("SELECT id, vector_index, costs FROM Plant_vector_costs ORDER BY id, vector_index"),
                rows("SELECT id, tag FROM Plant_set_tags ORDER BY id, tag")};
    }

    std::mt19937 random{59};
};

// Random creations, updates and deletions, some refused for each reason a write has, inside and
// outside the caller's transactions, which are committed or rolled back at random: after every
// call the tables hold exactly what the model says, so no refusal leaves anything of itself.
TEST_F(RefusedWritesFuzz, ARefusedWriteLeavesNothingOfItselfInsideOrOutsideTheCallersTransaction) {
    // Each write outside a transaction commits; the sync at commit is not what is tested.
    db->execute("PRAGMA synchronous = OFF");
    // Turns negative costs into ignored inserts, so a create or update with one exercises the "no
    // row was inserted" refusal.
    db->execute_raw(
        "CREATE TRIGGER skip_negative BEFORE INSERT ON Plant_vector_costs WHEN NEW.costs < 0 "
        "BEGIN SELECT RAISE(IGNORE); END;");
    // committed mirrors the last committed state; current mirrors what the connection sees now,
    // including an open transaction.
    Plants committed;
    Plants current;
    int refusals = 0;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // One action in twenty toggles the transaction: begin when none is open, else commit or
        // roll back with even odds.
        const int action = pick(20);
        if (action == 0) {
            if (db->in_transaction()) {
                if (pick(2) == 0) {
                    db->commit();
                    committed = current;
                } else {
                    db->rollback();
                    current = committed;
                }
            } else {
                db->begin_transaction();
            }
            continue;
        }
        // Actions 1 to 7 create, 18 and 19 delete, and 8 to 17 update; with no element left, only
        // a create is attempted.
        const bool creating = action < 8 || current.empty();
        const bool deleting = !creating && action > 17;
        // Now and then an id that no element has.
        const int64_t id = current.empty() || pick(10) == 0
                               ? 1000 + pick(3)
                               : std::next(current.begin(), pick(static_cast<int>(current.size())))->first;
        std::string expected_message;
        std::string message;
        if (deleting) {
            // Deleting an id no element has must be refused with its own message; any other delete
            // is expected to succeed.
            if (current.count(id) == 0) {
                expected_message = "Element not found: " + std::to_string(id) + " in collection 'Plant'";
            }
            message = refusal_of([&] { db->delete_element("Plant", id); });
            if (message.empty()) {
                current.erase(id);
            }
        } else {
            const Write write = random_write(creating);
            expected_message = predicted_refusal(current, creating ? "create_element" : "update_element",
                                                 creating ? std::nullopt : std::optional<int64_t>(id), write);
            if (creating) {
                int64_t created = 0;
                // The model does not choose new ids; it takes the id create_element returns and
                // checks that it is not already in use.
                message = refusal_of([&] { created = db->create_element("Plant", write.element()); });
                if (message.empty()) {
                    EXPECT_EQ(current.count(created), 0u);
                    apply(current[created], write);
                }
            } else {
                message = refusal_of([&] { db->update_element("Plant", id, write.element()); });
                if (message.empty()) {
                    apply(current[id], write);
                }
            }
        }
        EXPECT_EQ(message, expected_message);
        refusals += message.empty() ? 0 : 1;
        // Outside a transaction each call commits on its own, so the committed state moves with
        // it.
        if (!db->in_transaction()) {
            committed = current;
        }
        // ASSERT, so the first divergence stops the run instead of cascading through later steps.
        ASSERT_EQ(stored(), expected(current));
    }
    // Commits any transaction still open before the final check.
    if (db->in_transaction()) {
        db->commit();
    }
    EXPECT_EQ(stored(), expected(current));
    // Enough of both kinds for the run to mean something.
    EXPECT_GT(refusals, 60);
    // Successes here include the transaction steps, which never add to refusals.
    EXPECT_GT(400 - refusals, 150);
}

}  // namespace
}  // namespace corvane
