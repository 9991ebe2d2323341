// clang-format off
// A bare service for the SOAP benchmarks: one operation whose request and
// answer have the shape of the interface-control version query.

//gsoap ns service name: benchecho
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:benchecho
//gsoap ns schema namespace: urn:benchecho

struct ns__versionresponse {
  char *versionName;
  int majorVersion;
  int minorVersion;
  int buildType;
  int buildNumber;
  char *opt_info_str;
};

int ns__getversion(char *accessToken, struct ns__versionresponse *response);
