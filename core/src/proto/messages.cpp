#include "proto/messages.hpp"

namespace vantrel::proto {

std::map<std::string, std::string> client_metadata() {
  return {{std::string(kMetadataClientKey), std::string(kMetadataClientValue)}};
}

QueryInfo make_query_info(auth::creds::SecretString session_uuid, std::map<std::string, std::string> metadata,
                          std::string client_type) {
  QueryInfo q;
  q.auth_token.session_uuid = std::move(session_uuid);
  q.metadata = std::move(metadata);
  q.client_type = std::move(client_type);
  q.client_version = std::string(kClientVersion);
  return q;
}

}  // namespace vantrel::proto
