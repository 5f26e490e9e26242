// Stands in for the engine when bench/run breaks a cycle down: runs the real engine, which lies next
// to it as "<own path>.real", with the same arguments, environment and standard streams, and appends
// "<repository id> <command> <start> <end>" (wall-clock seconds) to "engine-times.txt" in its own
// folder. The repository id is the last part of RESTIC_REPOSITORY, never its credentials.

#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
double wall_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string repository_id()
{
    const char* value = std::getenv("RESTIC_REPOSITORY");
    std::string repository = value ? value : "";
    while (!repository.empty() && repository.back() == '/')
        repository.pop_back();
    return repository.substr(repository.find_last_of('/') + 1);
}
} // namespace

int main(int, char** argv)
{
    const double start = wall_seconds();
    char own[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", own, sizeof own - 1);
    if (size <= 0)
        return 127;
    own[size] = '\0';
    const std::string self(own);
    const std::string real = self + ".real";

    const pid_t child = fork();
    if (child < 0)
        return 127;
    if (child == 0) {
        execv(real.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double end = wall_seconds();

    const std::string times = self.substr(0, self.find_last_of('/')) + "/engine-times.txt";
    if (FILE* out = std::fopen(times.c_str(), "a")) {
        std::fprintf(out, "%s %s %.6f %.6f\n", repository_id().c_str(), argv[1] ? argv[1] : "-", start, end);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
