#include "AltSignalStack.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Room for the crash handler: it opens a file and walks the stack.
constexpr size_t kStackSize = 64 * 1024;

std::atomic<bool> g_enabled{false};
pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_key;

struct Mapping {
    void* base;
    size_t size;
};

// Thread end: the stack is switched off before it is unmapped.
void releaseStack(void* value) {
    auto* mapping = static_cast<Mapping*>(value);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping->base, mapping->size);
    delete mapping;
}

void makeKey() { ::pthread_key_create(&g_key, releaseStack); }

bool giveThreadStack() {
    if (hasAltSignalStack()) return true;
    ::pthread_once(&g_keyOnce, makeKey);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // One guard page below: an overflow of the handler itself faults there
    // instead of writing over whatever lies below.
    const size_t size = kStackSize + page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    ::mprotect(base, page, PROT_NONE);
    auto* mapping = new (std::nothrow) Mapping{base, size};
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = kStackSize;
    if (!mapping || ::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(base, size);
        delete mapping;
        return false;
    }
    ::pthread_setspecific(g_key, mapping);
    return true;
}

struct Start {
    void* (*routine)(void*);
    void* arg;
};

void* startWithStack(void* value) {
    const Start start = *static_cast<Start*>(value);
    delete static_cast<Start*>(value);
    // Without one the thread still runs; an overflow there only goes undumped.
    giveThreadStack();
    return start.routine(start.arg);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn realCreate() {
    static const CreateFn real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

}  // namespace

bool hasAltSignalStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

bool enableAltSignalStacks() {
    if (!realCreate()) return false;
    g_enabled = true;
    return giveThreadStack();
}

// Takes the place of the C library's pthread_create for the whole process (the
// program's own definition is found before the library's); hands every call on.
extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    const CreateFn real = realCreate();
    if (!real) return EAGAIN;
    if (!g_enabled) return real(thread, attr, routine, arg);
    auto* start = new (std::nothrow) Start{routine, arg};
    if (!start) return real(thread, attr, routine, arg);
    const int result = real(thread, attr, startWithStack, start);
    if (result != 0) delete start;
    return result;
}
