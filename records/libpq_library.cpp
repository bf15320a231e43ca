/*
 * Loads the PostgreSQL client library at run time and gathers the functions the program calls in a
 * table of pointers. LoadLibPq runs Load on its first call and afterwards hands out the same table
 * or the same error text. Load looks up each function through Take, which notes the first name not
 * found.
 */
#include "records/libpq_library.h"

#include <dlfcn.h>

namespace {

// libpq's ABI name, unchanged since PostgreSQL 8.2; the package depends on libpq5.
constexpr const char* LIBRARY = "libpq.so.5";

template <typename Function>
void Take(void* library, const char* name, Function& function, std::string& missing) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr && missing.empty()) {
        missing = name;
    }
}

struct Loaded {
    LibPq functions{};
    std::string error;
};

Loaded Load() {
    Loaded loaded;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
    // library's symbols from serving libraries loaded afterwards.
    void* library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        loaded.error = std::string("the PostgreSQL client library cannot be loaded: ") +
                       (reason != nullptr ? reason : LIBRARY) + " (install the package libpq5)";
        return loaded;
    }
    LibPq& f = loaded.functions;
    std::string missing;
    Take(library, "PQconnectdbParams", f.connectdbParams, missing);
    Take(library, "PQstatus", f.status, missing);
    Take(library, "PQerrorMessage", f.errorMessage, missing);
    Take(library, "PQsetNoticeProcessor", f.setNoticeProcessor, missing);
    Take(library, "PQreset", f.reset, missing);
    Take(library, "PQfinish", f.finish, missing);
    Take(library, "PQexec", f.exec, missing);
    Take(library, "PQexecParams", f.execParams, missing);
    Take(library, "PQprepare", f.prepare, missing);
    Take(library, "PQexecPrepared", f.execPrepared, missing);
    Take(library, "PQresultStatus", f.resultStatus, missing);
    Take(library, "PQntuples", f.ntuples, missing);
    Take(library, "PQnfields", f.nfields, missing);
    Take(library, "PQgetisnull", f.getisnull, missing);
    Take(library, "PQgetvalue", f.getvalue, missing);
    Take(library, "PQcmdTuples", f.cmdTuples, missing);
    Take(library, "PQclear", f.clear, missing);
    if (!missing.empty()) {
        loaded.error =
            std::string("the PostgreSQL client library ") + LIBRARY + " lacks " + missing;
        // The library stays loaded: unloading code whose constructors ran gains nothing.
    }
    return loaded;
}

}  // namespace

const LibPq* LoadLibPq(std::string& error) {
    // The static is initialised once, even when several threads make the first call together. A
    // failure is kept as well, so a library installed later is found only after the program
    // restarts.
    static const Loaded loaded = Load();
    if (!loaded.error.empty()) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}
