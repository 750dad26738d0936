/*
 * Turns an HTTP status code into a Google status name through a fixed table, without state or a
 * failure path; a code outside the table, even 200, yields "UNKNOWN".
 */
#include "kelvora/cloud/gcp/sdk/errors.hpp"

namespace kelvora::cloud::gcp::sdk {

std::string status_for_http_code(int http_status) {
  switch (http_status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      // Google uses 409 for ALREADY_EXISTS too, and the number alone cannot tell the two apart.
      return "ABORTED";
    case 412:
      return "FAILED_PRECONDITION";
    case 416:
      return "OUT_OF_RANGE";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 499:
      return "CANCELLED";
    case 500:
      return "INTERNAL";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      break;
  }
  return "UNKNOWN";
}

}  // namespace kelvora::cloud::gcp::sdk
