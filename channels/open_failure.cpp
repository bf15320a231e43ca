/*
 * Packs the facts of a failed open into one record and puts a stock phrase in place of an empty
 * reason.
 */
#include "channels/open_failure.h"

#include <utility>

OpenFailure MakeOpenFailure(OpenFailureKind kind, int systemError, std::string headline,
                            std::string reason) {
    OpenFailure failure;
    failure.kind = kind;
    failure.systemError = systemError;
    failure.headline = std::move(headline);
    failure.reason = reason.empty() ? "it did not open" : std::move(reason);
    return failure;
}
