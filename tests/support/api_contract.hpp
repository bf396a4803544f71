// Checks what the daemon answers against its published API description,
// docs/openapi.json: the shared HTTP helpers call it for every answer that
// carries the daemon's API-version header, so every end-to-end test also
// checks that the manual tells the truth about the answers it sees.
//
// An answer fails the current test (ADD_FAILURE) when its status is not one
// the route documents, its content type is not documented for that status,
// or its JSON body does not match the documented schema. A path no route
// matches must answer 404 with an empty body, and a documented path asked
// with an undocumented method 405 with an empty body (either may be 401
// without the token). Answers without a status (the transfer failed or was
// cut off) are not checked.
//
// Every conforming answer of a documented operation (its method, path and
// response key) and the `type` of every conforming stream frame are
// recorded (api_records.hpp) for the check that each documented answer and
// event kind is seen by some test.
//
// The description is read once per process from KORVEND_SOURCE_DIR; the
// schemas compiled from it are cached. Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvend::testing {

// `url` is the full URL the request went to; `headers` have lower-case
// names. A HEAD request's body is not checked.
void check_api_answer(const std::string& method, const std::string& url, long status,
                      const std::map<std::string, std::string>& headers, const std::string& body);

// Checks one data frame of an event stream of `path` (the request's path)
// against the frame schema the route documents (x-korvend-events).
void check_api_stream_frame(const std::string& method, const std::string& url,
                            const std::string& data);

// The problems of one answer, without failing anything: empty when it
// conforms. For tests of the checker itself.
std::vector<std::string> api_answer_problems(const std::string& method, const std::string& url,
                                             long status,
                                             const std::map<std::string, std::string>& headers,
                                             const std::string& body);

// "/api/sessions/{id}/stream" for "/api/sessions/abc/stream?after_seq=1": the
// documented path template a request path matches, if any.
std::optional<std::string> api_path_template(const std::string& url);

}  // namespace korvend::testing
