// The C++ runtime's handler for an exception nothing catches, in the builds
// that carry the runtime inside the executable. The runtime's own handler
// spells the exception's type out through its symbol demangler, which would be
// linked in for that one message; this one says the same without the type
// name: one line on standard error, then abort() as the runtime's does.
// Defined here, the runtime's copy is never taken from its archive.
#include <cstdio>
#include <cstdlib>
#include <exception>

// Declared by <exception>.
namespace __gnu_cxx {

void __verbose_terminate_handler()
{
    static bool s_bTerminating = false;
    if (s_bTerminating) {
        (void)fputs("terminate called recursively\n", stderr);
        abort();
    }
    s_bTerminating = true;
    std::exception_ptr pEx = std::current_exception();
    if (pEx == nullptr) {
        (void)fputs("terminate called without an active exception\n", stderr);
        abort();
    }
    try {
        std::rethrow_exception(pEx);
    } catch (const std::exception &e) {
        (void)fprintf(stderr, "terminate called after throwing an exception\n  what():  %s\n", e.what());
    } catch (...) {
        (void)fputs("terminate called after throwing an exception\n", stderr);
    }
    abort();
}

} // namespace __gnu_cxx
