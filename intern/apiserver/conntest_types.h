// The request and answer records of the REST form of the two-sided
// connection test, as the client side sends and reads them. The JSON keys
// and their order are fixed: peers of every version read them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace palvenor::apiserver {

// Body of a request to a peer's "/conntest".
struct ConnTestRequestBody {
  std::string NodeID;
  std::string GUID;
  std::string TestType;
  bool Enable = false;
  int Duration = 0;                                        // "Duration" is left out when 0
  nlohmann::ordered_json Params = nlohmann::ordered_json::object();  // "Params" is left out when empty
};

// A peer's answer.
struct ConnTestResponse {
  std::string GUID;
  std::string Status;
  std::string Message;
  std::string Error;  // "Error" is left out when empty
};

// {"NodeID","GUID","TestType","Enable"[,"Duration"][,"Params"]} in this order.
nlohmann::ordered_json ToJson(const ConnTestRequestBody& req);
nlohmann::ordered_json ToJson(const ConnTestResponse& resp);

}  // namespace palvenor::apiserver
