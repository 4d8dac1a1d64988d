// libpq's functions that this program calls, each going on to libpq's own
// once the library is loaded.
#include <libpq-fe.h>

#include "lazylib/lazylib.h"
#include "lazylib/shim.h"

// X(return type, name, parameters, arguments, answer when libpq cannot be loaded)
#define PELMAR_PQ_FUNCTIONS(X)                                                                                         \
  X(void, PQclear, (PGresult * r), (r), )                                                                              \
  X(char*, PQcmdTuples, (PGresult * r), (r), nullptr)                                                                  \
  X(PostgresPollingStatusType, PQconnectPoll, (PGconn * c), (c), PGRES_POLLING_FAILED)                                 \
  X(PGconn*, PQconnectStartParams, (const char* const* keys, const char* const* values, int expand),                   \
    (keys, values, expand), nullptr)                                                                                   \
  X(PGconn*, PQconnectdbParams, (const char* const* keys, const char* const* values, int expand),                      \
    (keys, values, expand), nullptr)                                                                                   \
  X(void, PQconninfoFree, (PQconninfoOption * options), (options), )                                                   \
  X(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** err), (conninfo, err), nullptr)                  \
  X(int, PQconsumeInput, (PGconn * c), (c), 0)                                                                         \
  X(int, PQenterPipelineMode, (PGconn * c), (c), 0)                                                                    \
  X(char*, PQerrorMessage, (const PGconn* c), (c), const_cast<char*>("libpq is not loaded"))                           \
  X(PGresult*, PQexecParams,                                                                                           \
    (PGconn * c, const char* command, int n, const Oid* types, const char* const* values, const int* lengths,          \
     const int* formats, int resultFormat),                                                                            \
    (c, command, n, types, values, lengths, formats, resultFormat), nullptr)                                           \
  X(int, PQexitPipelineMode, (PGconn * c), (c), 0)                                                                     \
  X(void, PQfinish, (PGconn * c), (c), )                                                                               \
  X(int, PQflush, (PGconn * c), (c), -1)                                                                               \
  X(void, PQfreemem, (void* p), (p), )                                                                                 \
  X(PGresult*, PQgetResult, (PGconn * c), (c), nullptr)                                                                \
  X(int, PQgetlength, (const PGresult* r, int row, int field), (r, row, field), 0)                                     \
  X(char*, PQgetvalue, (const PGresult* r, int row, int field), (r, row, field), nullptr)                              \
  X(int, PQisBusy, (PGconn * c), (c), 0)                                                                               \
  X(int, PQnfields, (const PGresult* r), (r), 0)                                                                       \
  X(int, PQntuples, (const PGresult* r), (r), 0)                                                                       \
  X(int, PQpipelineSync, (PGconn * c), (c), 0)                                                                         \
  X(char*, PQresultErrorField, (const PGresult* r, int code), (r, code), nullptr)                                      \
  X(char*, PQresultErrorMessage, (const PGresult* r), (r), const_cast<char*>("libpq is not loaded"))                   \
  X(ExecStatusType, PQresultStatus, (const PGresult* r), (r), PGRES_FATAL_ERROR)                                       \
  X(int, PQsendPrepare, (PGconn * c, const char* name, const char* query, int n, const Oid* types),                    \
    (c, name, query, n, types), 0)                                                                                     \
  X(int, PQsendQueryParams,                                                                                            \
    (PGconn * c, const char* command, int n, const Oid* types, const char* const* values, const int* lengths,          \
     const int* formats, int resultFormat),                                                                            \
    (c, command, n, types, values, lengths, formats, resultFormat), 0)                                                 \
  X(int, PQsendQueryPrepared,                                                                                          \
    (PGconn * c, const char* name, int n, const char* const* values, const int* lengths, const int* formats,           \
     int resultFormat),                                                                                                \
    (c, name, n, values, lengths, formats, resultFormat), 0)                                                           \
  X(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * c, PQnoticeProcessor proc, void* arg), (c, proc, arg), nullptr) \
  X(int, PQsetnonblocking, (PGconn * c, int arg), (c, arg), -1)                                                        \
  X(int, PQsocket, (const PGconn* c), (c), -1)                                                                         \
  X(ConnStatusType, PQstatus, (const PGconn* c), (c), CONNECTION_BAD)                                                  \
  X(PGTransactionStatusType, PQtransactionStatus, (const PGconn* c), (c), PQTRANS_UNKNOWN)

namespace pelmar::lazylib {

namespace {

// The program is not linked with libpq, so a call to a libpq function that is absent from the list
// fails at link time. Adding its X line gives it a slot, a symbol to look up and a definition.
struct Api {
  // The return type is placed directly before "(*name)", so it has to be a type that can stand
  // there. PQsetNoticeProcessor returns a function pointer and works because the list uses the
  // typedef PQnoticeProcessor; the same type spelled out would not parse. The parentheses around
  // the parameters keep their commas from splitting the macro's arguments.
  PELMAR_PQ_FUNCTIONS(PELMAR_LAZYLIB_SLOT)
};
// The null slots are constant initialisers, in place before any constructor of a static object
// runs. A libpq call made from such a constructor therefore finds api ready to be filled.
Api api;

base::Status load() {
  // Each entry has Open write a void* into a slot of function pointer type. That relies on the two
  // having the same size and representation, which holds on the POSIX systems where dlsym returns
  // functions this way.
  const Symbol symbols[] = {PELMAR_PQ_FUNCTIONS(PELMAR_LAZYLIB_SYMBOL)};
  // The load is all or nothing. A libpq old enough to lack pipeline mode can carry this same
  // SONAME; Open then stops at PQenterPipelineMode, the first such name in the list, and plain
  // queries get the failure answers too. Listing a newer function thus raises the oldest libpq
  // that the program can use at all.
  return Open("libpq.so.5", symbols);
}

}  // namespace

// Tells only whether the library could be loaded. Whether a server can be reached shows later, in
// PQstatus of a connection.
const base::Status& Postgres() {
  // Should load() throw, for instance when memory runs out, the static stays uninitialised and the
  // next call tries again. An error that load() returns is a finished result and is not retried.
  static const base::Status loaded = load();
  return loaded;
}

namespace {
// Has to be declared ahead of the expansion below, whose definitions call it before they touch a
// slot.
const base::Status& loaded() { return Postgres(); }
}  // namespace

}  // namespace pelmar::lazylib

extern "C" {

// The failure answers fit together, so code that goes on without the library still comes to an
// end. PQconnectdbParams gives null, PQstatus of that gives CONNECTION_BAD, and PQfinish does
// nothing. PQisBusy answers 0 and PQgetResult null, so a loop that waits for results stops, and
// PQntuples answers 0, so a loop over rows does not start. PQflush answers -1, because 0 would
// mean that everything was sent. The message texts are string literals behind a const_cast, so
// callers must not write to them.
PELMAR_PQ_FUNCTIONS(PELMAR_LAZYLIB_DEFINE)

}  // extern "C"
