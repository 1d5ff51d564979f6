// Binary data files driven from a script, each beside the same work written in C++ in this binary:
// writing and reading back 100,000 records record by record, and saving (a + 2*b)/c, where the
// script adds only the cost of building the expression (a constant) to the C++ save.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_workspace.h"
#include "corvane/binary_file.h"
#include "corvane/database.h"
#include "corvane/expression.h"
#include "corvane/lua_runner.h"

namespace {

constexpr int64_t stages = 1'000;
constexpr int64_t blocks = 100;  // 100,000 records

const corvane::BinaryMetadata& metadata() {
    static const corvane::BinaryMetadata result{
        .dimensions = {{.name = "stage", .size = stages, .time_properties = {}}, {.name = "block", .size = blocks, .time_properties = {}}},
        .initial_datetime = {},
        .unit = "MW",
        .labels = {"a", "b", "c"},
        .version = "1",
    };
    return result;
}

// A database in a workspace and a runner over it, whose scripts find the metadata above as the
// global M. Script paths are relative to the database's directory; C++ uses the same directory.
struct ScriptHost {
    Workspace workspace{""};
    corvane::Database database{workspace.database(), corvane::DatabaseOptions{false, corvane::LogLevel::OFF}};
    corvane::LuaRunner runner{database};

    ScriptHost() {
        runner.run(R"(
M = corvane.metadata{dimensions = {"stage", "block"}, dimension_sizes = {1000, 100}, labels = {"a", "b", "c"},
                     unit = "MW", initial_datetime = "2000-01-01T00:00:00"})");
    }

    std::string path(const char* name) const {
        return (std::filesystem::path(workspace.database()).parent_path() / name).string();
    }
};

ScriptHost& host() {
    static ScriptHost instance;
    return instance;
}

// Written as a script meant to be fast is: the coordinates and the record are tables reused from
// call to call, and the methods are looked up once; `read` still hands back a new array each time.
constexpr const char* write_read_script = R"(
local f = db:open_file("script_records", "w", M)
local write, read = f.write, f.read
local at, record = {}, {0, 0, 0.5}
for stage = 1, 1000 do
  for block = 1, 100 do
    at.stage, at.block = stage, block
    record[1], record[2] = stage, block
    write(f, record, at)
  end
end
f:close()
local g = db:open_file("script_records", "r")
local sum = 0
for stage = 1, 1000 do
  for block = 1, 100 do
    at.stage, at.block = stage, block
    sum = sum + read(g, at)[3]
  end
end
g:close()
assert(sum == 50000))";

void BM_ScriptWriteRead(benchmark::State& state) {
    ScriptHost& script_host = host();
    for (auto _ : state) {
        script_host.runner.run(write_read_script);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks * 2);
}
BENCHMARK(BM_ScriptWriteRead)->Unit(benchmark::kMillisecond);

void BM_CppWriteRead(benchmark::State& state) {
    const std::string path = host().path("cpp_records");
    for (auto _ : state) {
        {
            corvane::BinaryFile file = corvane::BinaryFile::open_file(path, 'w', metadata());
            for (int64_t stage = 1; stage <= stages; ++stage) {
                for (int64_t block = 1; block <= blocks; ++block) {
                    file.write({static_cast<double>(stage), static_cast<double>(block), 0.5},
                               {{"stage", stage}, {"block", block}});
                }
            }
            file.close();
        }
        corvane::BinaryFile file = corvane::BinaryFile::open_file(path, 'r');
        double sum = 0;
        for (int64_t stage = 1; stage <= stages; ++stage) {
            for (int64_t block = 1; block <= blocks; ++block) {
                sum += file.read({{"stage", stage}, {"block", block}}, false)[2];
            }
        }
        file.close();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks * 2);
}
BENCHMARK(BM_CppWriteRead)->Unit(benchmark::kMillisecond);

// Three inputs of 100,000 records each for the save benchmarks, written once by a script.
void write_save_inputs() {
    static const bool written = [] {
        host().runner.run(R"(
for _, name in ipairs({"a", "b", "c"}) do
  local file = db:open_file(name, "w", M)
  local at, record = {}, {1, 2, 3}
  for stage = 1, 1000 do
    for block = 1, 100 do
      at.stage, at.block = stage, block
      file:write(record, at)
    end
  end
  file:close()
end
A, B, C = db:open_file("a", "r"), db:open_file("b", "r"), db:open_file("c", "r"))");
        return true;
    }();
    static_cast<void>(written);
}

// The script collects its garbage after each save, as C++ destroys the expression at once: the
// collector sees only Lua's own memory, so without it the dropped expressions keep their files'
// stream buffers until a later cycle and each save allocates fresh ones.
void BM_ScriptSave(benchmark::State& state) {
    write_save_inputs();
    for (auto _ : state) {
        host().runner.run("((A + 2 * B) / C):save('script_saved') collectgarbage()");
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}
BENCHMARK(BM_ScriptSave)->Unit(benchmark::kMillisecond);

// The constant the script adds: building the expression (each input's metadata is read) alone.
void BM_ScriptBuildOnly(benchmark::State& state) {
    write_save_inputs();
    for (auto _ : state) {
        host().runner.run("local e = (A + 2 * B) / C");
    }
}
BENCHMARK(BM_ScriptBuildOnly)->Unit(benchmark::kMicrosecond);

void BM_CppSave(benchmark::State& state) {
    write_save_inputs();
    const auto input = [](const char* name) { return corvane::Expression(corvane::BinaryFile(host().path(name))); };
    const std::string output = host().path("cpp_saved");
    for (auto _ : state) {
        ((input("a") + 2.0 * input("b")) / input("c")).save(output);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}
BENCHMARK(BM_CppSave)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
