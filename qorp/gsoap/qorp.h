// clang-format off
// The conference-control service: SOAP 1.1 RPC with SOAP encoding over TLS,
// namespace "urn:qorpl". soapcpp2 turns every underscore of a name into "-"
// on the wire (ns__qorpl_test is the element "ns:qorpl-test").

//gsoap ns service name: qorp
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:qorpl
//gsoap ns schema namespace: urn:qorpl

struct ns__qorpl_authresponse_t {
  char *userStatus;
  int userId;
  char *drovetVersionStatus;
  char *drovetVersionName;
  char *drovetVersionUrl;
  char *drovetAddressStatus;
  char *routerIvpAddress;
  char *routerInitialKey;
};

struct ns__qorpl_channel_authresponse_t {
  char *status;
  int channelId;
  char *channelVersionStatus;
  char *channelVersionName;
  char *channelVersionUrl;
  char *channelAddressStatus;
  char *routerIvpAddress;
  char *routerInitialKey;
};

// One file: a DIME attachment when id (or type) is set, else base64 content.
// While streaming, __ptr is a stream handle rather than the bytes.
struct ns__qorpl_data_t {
  unsigned char *__ptr;
  int __size;
  char *id;
  char *type;
  char *options;
};

struct ns__qorpl_arrayofdata_t {
  int __size;
  struct ns__qorpl_data_t *item;
};

struct ns__qorpl_arrayofname_t {
  int __size;
  char **item;
};

struct ns__qorpl_softwarefile_t {
  char *filename;
  char *version;
  int isCompatible;
};

struct ns__qorpl_arraysoftware_t {
  int __size;
  struct ns__qorpl_softwarefile_t *item;
};

struct ns__qorpl_getImageResponse {
  struct ns__qorpl_data_t image;
};

struct ns__qorpl_getSoftwareFileResponse {
  struct ns__qorpl_data_t software;
};

struct ns__qorpl_getSoftwareFileExResponse {
  struct ns__qorpl_data_t software;
};

// The 10 operations, in the order the dispatcher tries them.
int ns__qorpl_authenticatedrovetuser(char *username, char *hexPaSsmd5Pswd, char *version, char *ipAddress,
                                     int srcCallId, struct ns__qorpl_authresponse_t *response);
int ns__qorpl_authenticatechannel(char *username, char *hexPaSsmd5Pswd, char *version, char *ipAddress,
                                  int srcCallId, struct ns__qorpl_channel_authresponse_t *response);
int ns__qorpl_test(char *string, int *result);
int ns__qorpl_putData(struct ns__qorpl_arrayofdata_t *data, struct ns__qorpl_arrayofname_t *response);
int ns__qorpl_getData(struct ns__qorpl_arrayofname_t *names, struct ns__qorpl_arrayofdata_t *response);
int ns__qorpl_getImage(char *name, struct ns__qorpl_getImageResponse *response);
int ns__qorpl_getSoftwareFile(char *name, struct ns__qorpl_getSoftwareFileResponse *response);
int ns__qorpl_getSoftwareFileEx(char *remotename, char *localname,
                                struct ns__qorpl_getSoftwareFileExResponse *response);
int ns__qorpl_getAvailableSoftware(char *mySoftwareVersion, struct ns__qorpl_arraysoftware_t *response);
int ns__qorpl_setUpdateStatus(char *username, int status, int *result);
