// Calls into the interface library after its statics were destroyed, as a
// thread still in a call sees them while the process exits.
//
//   exit_program <plugin.so>
//
// Registers an at-exit handler, then loads the plugin (and with it the
// interface library) with dlopen: handlers run in the reverse order of their
// registration, so the library's static destructors run before this one. The
// handler calls the plugin's exercise() again; a sanitizer reports a read of a
// destroyed static, and a wrong answer ends the process with status 3. The
// runtime library is linked here, so it stays alive until after the handler.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <android/binder_parcel.h>

namespace {

using Exercise = int (*)(bool first);
Exercise gExercise = nullptr;

void afterTheLibrarysStatics() {
    const int wrong = gExercise(false);
    if (wrong != 0) {
        std::fprintf(stderr, "exit_program: %d wrong answers during exit\n", wrong);
        std::fflush(stderr);
        _exit(3);
    }
    std::fprintf(stderr, "exit_program: calls during exit answered\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_program <plugin.so>\n");
        return 2;
    }
    // Uses the runtime, so that it is loaded before the handler is registered.
    AParcel_delete(AParcel_create());
    if (std::atexit(afterTheLibrarysStatics) != 0) return 2;
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "exit_program: %s\n", dlerror());
        return 2;
    }
    gExercise = reinterpret_cast<Exercise>(dlsym(plugin, "exercise"));
    if (gExercise == nullptr) return 2;
    const int wrong = gExercise(true);
    if (wrong != 0) {
        std::fprintf(stderr, "exit_program: %d wrong answers before exit\n", wrong);
        return 1;
    }
    return 0;  // the handler runs during exit
}
