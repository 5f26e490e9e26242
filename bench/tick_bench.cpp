// The control panel's one-second tick and its parts, on a signed-in client with a hidden window and
// no backup running: the whole tick, the configuration reload (unchanged file, and a file rewritten
// before every reload, which is what each tick paid before unchanged files were skipped), the three
// status files and the heartbeat write.

#include "desktop/application.h"
#include "desktop/mainwindow.h"
#include "foundation/config.h"
#include "foundation/heartbeat.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {
MainWindow* window = nullptr;

void tick(benchmark::State& state)
{
    for (auto _ : state)
        window->update_status();
}
BENCHMARK(tick);

void config_reload_unchanged(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(load_config());
}
BENCHMARK(config_reload_unchanged);

void config_reload_rewritten(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        save_config();
        state.ResumeTiming();
        benchmark::DoNotOptimize(load_config());
        state.PauseTiming();
        config().reset(config().document()); // forget the file, so the next load reads it again
        state.ResumeTiming();
    }
}
BENCHMARK(config_reload_rewritten);

void status_files(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_last_backed_up());
        benchmark::DoNotOptimize(get_selected_files());
        benchmark::DoNotOptimize(get_current_status());
    }
}
BENCHMARK(status_files);

void heartbeat_write(benchmark::State& state)
{
    for (auto _ : state)
        heartbeat();
}
BENCHMARK(heartbeat_write);
} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application application(argv[0]);
    if (!setup_data_directory() || !init_config())
        return 1;
    init_translator();
    config().update([&](IniDocument& d) {
        d.set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
        d.set(QStringLiteral("meta"), QStringLiteral("username"), QStringLiteral("ann@example.com"));
        d.set(QStringLiteral("general"), QStringLiteral("backup_schedule"), QStringLiteral("Manual"));
        d.set(QStringLiteral("inclusions"), QStringLiteral("paths"), home.path());
    });
    save_current_status(QStringLiteral("Idle"));
    save_selected_files(QStringLiteral("1,234 files / 5.67 GB"));
    save_last_backed_up(QStringLiteral("You are backed up as of 15 Dec 2026, 09:41"));

    MainWindow panel; // hidden, as when it lives in the tray
    window = &panel;
    window->update_status();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    window = nullptr;
    return 0;
}
