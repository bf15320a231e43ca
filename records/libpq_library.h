#pragma once

#include <libpq-fe.h>

#include <string>

// The functions of the PostgreSQL client library that the record uses, taken from the library
// when a PostgreSQL record is first opened. Linked into velkor, libpq and what it brings (TLS,
// Kerberos, LDAP: some twenty libraries and their constructors) would cost every run, an image
// or a flash as much as a station, about 20 ms before main().
struct LibPq {
    decltype(&PQconnectdbParams) connectdbParams;
    decltype(&PQstatus) status;
    decltype(&PQerrorMessage) errorMessage;
    decltype(&PQsetNoticeProcessor) setNoticeProcessor;
    decltype(&PQreset) reset;
    decltype(&PQfinish) finish;
    decltype(&PQexec) exec;
    decltype(&PQexecParams) execParams;
    decltype(&PQprepare) prepare;
    decltype(&PQexecPrepared) execPrepared;
    decltype(&PQresultStatus) resultStatus;
    decltype(&PQntuples) ntuples;
    decltype(&PQnfields) nfields;
    decltype(&PQgetisnull) getisnull;
    decltype(&PQgetvalue) getvalue;
    decltype(&PQcmdTuples) cmdTuples;
    decltype(&PQclear) clear;
};

// The library's functions (loaded once, kept for the process), or nullptr with `error` saying
// why they are not there.
const LibPq* LoadLibPq(std::string& error);
