#include "lua/expression_bindings.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binary/binary_file_impl.h"
#include "expression/save_session.h"
#include "lua/binary_bindings.h"
#include "lua/conversions.h"
#include "lua/lua_runner_impl.h"
#include "lua/script_paths.h"

namespace corvane {

namespace lua {

namespace {

// A leaf reads its file's side file when built. For a file in the database directory (every file
// a script opened) it is read through the held directory, as a save reopens the data file later.
Expression file_expression(lua_State* L, const BinaryFile& file) {
    const Database* database = runner_of(L).database;
    if (database == nullptr || !names_file_below_database_directory(*database, file.get_file_path())) {
        return Expression(file);
    }
    // Both names: the leaf keeps the path to read the data file when the expression is saved.
    const ScriptPath held(*database, "build expression", file.get_file_path(), {{".cvn", false}, {".toml", false}});
    try {
        const Expression expression{BinaryFile(held.held())};
        std::vector<BinaryFile*> files;
        expression.root->collect_input_files(files);
        files.front()->impl().file_path = held.resolved();
        return expression;
    } catch (...) {
        rethrow_naming_resolved({&held});
    }
}

}  // namespace

Expression to_expression(lua_State* L, int index) {
    if (const auto* expression = to_object<Expression>(L, index)) {
        return *expression;
    }
    if (const auto* file = to_object<BinaryFile>(L, index)) {
        return file_expression(L, *file);
    }
    throw std::runtime_error("Cannot build expression: operand must be an expression or a binary file");
}

namespace {

using Operation = ExpressionBinary::Operation;

// One two-operand operator in the three forms the library builds it in.
struct OperatorForms {
    Expression (*expressions)(const Expression&, const Expression&);
    Expression (*expression_and_number)(const Expression&, double);
    Expression (*number_and_expression)(double, const Expression&);
};

template <typename Operator>
constexpr OperatorForms forms_of() {
    return {
        [](const Expression& a, const Expression& b) { return Operator{}(a, b); },
        [](const Expression& a, double b) { return Operator{}(a, b); },
        [](double a, const Expression& b) { return Operator{}(a, b); },
    };
}

// Indexed by the operation's code, ADD to LOGICAL_OR.
constexpr OperatorForms operator_forms[] = {
    forms_of<std::plus<>>(),          forms_of<std::minus<>>(),         forms_of<std::multiplies<>>(),
    forms_of<std::divides<>>(),       forms_of<std::greater<>>(),       forms_of<std::less<>>(),
    forms_of<std::greater_equal<>>(), forms_of<std::less_equal<>>(),    forms_of<std::equal_to<>>(),
    forms_of<std::not_equal_to<>>(),  forms_of<std::logical_and<>>(),   forms_of<std::logical_or<>>(),
};

const OperatorForms& forms_for(Operation operation) {
    const auto code = static_cast<int32_t>(operation);
    if (code < 0 || code >= static_cast<int32_t>(std::size(operator_forms))) {
        throw std::runtime_error("Cannot apply operator: unknown operation");
    }
    return operator_forms[code];
}

}  // namespace

Expression apply_binary_operator(lua_State* L, Operation operation, int a, int b) {
    const bool a_is_number = lua_type(L, a) == LUA_TNUMBER;
    const bool b_is_number = lua_type(L, b) == LUA_TNUMBER;
    if (b_is_number && !a_is_number) {
        const Expression lhs = to_expression(L, a);
        return forms_for(operation).expression_and_number(lhs, lua_tonumber(L, b));
    }
    if (a_is_number && !b_is_number) {
        const Expression rhs = to_expression(L, b);
        return forms_for(operation).number_and_expression(lua_tonumber(L, a), rhs);
    }
    const Expression rhs = to_expression(L, b);
    const Expression lhs = to_expression(L, a);
    return forms_for(operation).expressions(lhs, rhs);
}

namespace {

int push_expression(lua_State* L, Expression expression) {
    push_owned(L, std::move(expression));
    return 1;
}

// ---- Operators and functions ------------------------------------------------------------------

template <Operation operation>
int binary(lua_State* L) {
    return push_expression(L, apply_binary_operator(L, operation, 1, 2));
}

// Lua passes a unary metamethod its operand twice; the copy is ignored.
template <Expression (*build)(const Expression&)>
int unary(lua_State* L) {
    return push_expression(L, build(to_expression(L, 1)));
}

Expression negate(const Expression& operand) {
    return -operand;
}
Expression logical_not(const Expression& operand) {
    return !operand;
}
Expression absolute(const Expression& operand) {
    return corvane::abs(operand);
}
Expression square_root(const Expression& operand) {
    return corvane::sqrt(operand);
}
Expression natural_log(const Expression& operand) {
    return corvane::log(operand);
}
Expression exponential(const Expression& operand) {
    return corvane::exp(operand);
}

int expression(lua_State* L) {
    return push_expression(L, to_expression(L, 1));
}

// Operands converted else first, then then, then condition: the first refusal ends the call.
int ifelse(lua_State* L) {
    const Expression if_false = to_expression(L, 3);
    const Expression if_true = to_expression(L, 2);
    const Expression condition = to_expression(L, 1);
    return push_expression(L, corvane::ifelse(condition, if_true, if_false));
}

const Method operators[] = {
    {"__add", bound<binary<Operation::ADD>>},
    {"__sub", bound<binary<Operation::SUBTRACT>>},
    {"__mul", bound<binary<Operation::MULTIPLY>>},
    {"__div", bound<binary<Operation::DIVIDE>>},
    {"__unm", bound<unary<negate>>},
    {"__band", bound<binary<Operation::LOGICAL_AND>>},
    {"__bor", bound<binary<Operation::LOGICAL_OR>>},
    {"__bnot", bound<unary<logical_not>>},
};

const Method expression_functions[] = {
    {"expression", bound<expression>},
    {"abs", bound<unary<absolute>>},
    {"sqrt", bound<unary<square_root>>},
    {"log", bound<unary<natural_log>>},
    {"exp", bound<unary<exponential>>},
    {"ifelse", bound<ifelse>},
    {"gt", bound<binary<Operation::GREATER>>},
    {"lt", bound<binary<Operation::LESS>>},
    {"gte", bound<binary<Operation::GREATER_EQUAL>>},
    {"lte", bound<binary<Operation::LESS_EQUAL>>},
    {"eq", bound<binary<Operation::EQUAL>>},
    {"neq", bound<binary<Operation::NOT_EQUAL>>},
};

// ---- Expression methods -----------------------------------------------------------------------

const Expression& expression_of(lua_State* L) {
    return check_object<Expression>(L, 1);
}

// The input files of a save that lie in the database directory, each reopened by the save through
// its held directory and given its own path back afterwards (also when a later one is refused). A file the host's expression reads
// elsewhere is the host's choice and is read as it stands.
class HeldInputs {
public:
    HeldInputs(const Database& database, const Expression& saved) {
        try {
            // A node shared by many parents is visited once, or a chain of doublings costs 2^n.
            for (BinaryFile* file : distinct_input_files(*saved.root)) {
                if (!names_file_below_database_directory(database, file->get_file_path())) {
                    continue;
                }
                paths_.push_back(std::make_unique<ScriptPath>(
                    database, "save", file->get_file_path(),
                    std::initializer_list<OpenedFile>{{".cvn", false}, {".toml", false}}));
                files_.emplace_back(file, file->get_file_path());
                file->impl().file_path = paths_.back()->held();
            }
        } catch (...) {
            restore();
            throw;
        }
    }
    ~HeldInputs() { restore(); }
    HeldInputs(const HeldInputs&) = delete;
    HeldInputs& operator=(const HeldInputs&) = delete;

    const std::vector<std::unique_ptr<ScriptPath>>& paths() const { return paths_; }

private:
    void restore() {
        for (auto& [file, path] : files_) {
            file->impl().file_path = path;
        }
    }

    // Each held file with the path it had.
    std::vector<std::pair<BinaryFile*, std::string>> files_;
    std::vector<std::unique_ptr<ScriptPath>> paths_;
};

// Saved under the path rule of the database the runner was given; the inputs are read, and the
// output written, through directories held open beneath the database's.
int save(lua_State* L) {
    const Expression& saved = expression_of(L);
    const Database& database = *runner_of(L).database;
    const ScriptPath output(database, "save", text_argument(L, 2), {{".cvn", true}, {".toml", true}});
    const HeldInputs inputs(database, saved);
    try {
        saved.save(output.held());
    } catch (...) {
        std::vector<const ScriptPath*> paths{&output};
        for (const auto& input : inputs.paths()) {
            paths.push_back(input.get());
        }
        rethrow_naming_resolved(paths);
    }
    return 0;
}

int metadata(lua_State* L) {
    push_owned(L, expression_of(L).metadata());
    return 1;
}

AggregationOperation aggregation_operation(const std::string& name, const char* context) {
    static const std::pair<const char*, AggregationOperation> names[] = {
        {"sum", AggregationOperation::SUM}, {"mean", AggregationOperation::MEAN},
        {"min", AggregationOperation::MIN}, {"max", AggregationOperation::MAX},
        {"percentile", AggregationOperation::PERCENTILE},
    };
    for (const auto& [known, operation] : names) {
        if (name == known) {
            return operation;
        }
    }
    throw std::runtime_error(std::string("Cannot ") + context + ": unknown operation '" + name + "'");
}

// Only a number counts as a parameter.
std::optional<double> aggregation_parameter(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) {
        return std::nullopt;
    }
    return lua_tonumber(L, index);
}

int aggregate(lua_State* L) {
    const Expression& operand = expression_of(L);
    const std::string dimension = text_argument(L, 2);
    const AggregationOperation operation = aggregation_operation(text_argument(L, 3), "aggregate");
    return push_expression(L, operand.aggregate(dimension, operation, aggregation_parameter(L, 4)));
}

int aggregate_agents(lua_State* L) {
    const Expression& operand = expression_of(L);
    const AggregationOperation operation = aggregation_operation(text_argument(L, 2), "aggregate_agents");
    return push_expression(L, operand.aggregate_agents(operation, aggregation_parameter(L, 3)));
}

int select_agents(lua_State* L) {
    const Expression& operand = expression_of(L);
    require_table(L, 2, "select_agents", "labels");
    return push_expression(L, operand.select_agents(lua_array_to_strings(L, 2)));
}

// Every key and value of the table as one (old label, new label) pair, in traversal order.
int rename_agents(lua_State* L) {
    const Expression& operand = expression_of(L);
    require_table(L, 2, "rename_agents", "renames");
    std::vector<std::pair<std::string, std::string>> renames;
    lua_pushnil(L);
    while (next_field(L, 2, false)) {
        renames.emplace_back(to_text(L, -2), to_text(L, -1));
        lua_pop(L, 1);
    }
    return push_expression(L, operand.rename_agents(renames));
}

const Method expression_methods[] = {
    {"save", bound<save>},
    {"metadata", bound<metadata>},
    {"aggregate", bound<aggregate>},
    {"aggregate_agents", bound<aggregate_agents>},
    {"select_agents", bound<select_agents>},
    {"rename_agents", bound<rename_agents>},
};

}  // namespace

std::span<const Method> expression_operators() {
    return operators;
}

}  // namespace lua

void LuaRunner::Impl::bind_expression() {
    lua::register_usertype(state, lua::usertype_info<Expression>(), "Expression", lua::expression_methods,
                           lua::operators);
    lua_getglobal(state, "corvane");
    lua::set_functions(state, -1, lua::expression_functions);
    lua_pop(state, 1);
}

}  // namespace corvane
