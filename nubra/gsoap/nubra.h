// clang-format off
// The interface-control service: SOAP 1.1 RPC with SOAP encoding, namespace
// "urn:nubra". soapcpp2 turns every underscore of a name into "-" on the wire
// (ns__nubra_getversion is the element "ns:nubra-getversion"); a trailing
// underscore is dropped, so xsd__unsignedLong_ is "xsd:unsignedLong" too.

//gsoap ns service name: nubra
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:nubra
//gsoap ns schema namespace: urn:nubra

// "xsd:unsignedLong" holding a 32-bit value: a larger number is refused.
typedef unsigned int xsd__unsignedLong_;
// "xsd:unsignedLong" holding a 64-bit value (conference ids).
typedef unsigned long long xsd__unsignedLong;

// Member names are part of the contract, since soapcpp2 makes each one an element name:
// opt_info_str travels as "opt-info-str". Renaming a member breaks peers built from the earlier
// name even though the C++ code still compiles.
struct ns__nubra_versionresponse_t {
  char *versionName;
  // An int has no absent state. Outside gSOAP's strict mode a missing element leaves it at the
  // default 0, whereas a missing string leaves a null pointer, so readers must test strings for
  // null.
  int majorVersion;
  int minorVersion;
  int buildType;
  int buildNumber;
  char *opt_info_str;
};

struct ns__nubra_statusresponse_t {
  int transaction_nbr;
  int status;
  int interfaceNbr;
  int newInterface;
  char *opt_info_str;
};

// Repeats the members of the plain status answer behind sequence_nbr. The two are separate types,
// so a member added to one does not appear in the other.
struct ns__nubra_statuswithsequenceresponse_t {
  int sequence_nbr;
  int transaction_nbr;
  int status;
  int interfaceNbr;
  int newInterface;
  char *opt_info_str;
};

struct ns__nubra_intinforesponse_t {
  // The operations that take transactNbr are the ones whose answers carry this member; the status
  // answers supply a transaction_nbr.
  int isTransactionValid;
  int bIsValid;
  char *hostApiName;
  char *deviceLabel;
  int inputNbr;
  int outputNbr;
  char *opt_info_str;
};

struct ns__nubra_createconnectionresponse_t {
  // The handle that later operations take as conId, from updatechannel to setaudiogains.
  int conId;
  char *opt_info_str;
};

struct ns__nubra_updatechannelresponse_t {
  int isTransactionValid;
  int response;
  char *opt_info_str;
};

struct ns__nubra_connectionstatusresponse_t {
  int nConnectionStatus;
  int nbrOfInputConnected;
  int inputDeviceId;
  int inputPort;
  int nbrOfOutputConnected;
  int outputDeviceId;
  int outputPort;
  char *opt_info_str;
};

// Carries conId, unlike the full status, because one answer lists several connections and the
// request names none of them.
struct ns__nubra_shortconnectionstatusresponse_t {
  int conId;
  int nConnectionStatus;
  int nbrOfInputConnected;
  int nbrOfOutputConnected;
};

// A sequence of "item" elements: the count, then the items.
struct ns__nubra_arrayconnectionstatusresponse_t {
  // The serialiser reads item[0] to item[__size - 1], so the count must match the array: a count
  // of 2 needs two filled entries, and an empty list is 0.
  int __size;
  struct ns__nubra_shortconnectionstatusresponse_t *item;
};

struct ns__nubra_updateconferenceresponse_t {
  int response;
  char *opt_info_str;
};

struct ns__nubra_identifyportresponse_t {
  int isTransactionValid;
  int responsestatus;
  char *opt_info_str;
};

struct ns__nubra_conferencestatusresponse_t {
  int confstatus;
  char *opt_info_str;
};

struct ns__nubra_statisticresponse_t {
  // These members use the 32-bit form: 4294967295 is the largest value accepted, and 4294967296
  // makes the message fail to parse instead of being cut to 0.
  xsd__unsignedLong_ stats_time_interval_ms;
  xsd__unsignedLong_ cnt_packets_incoming;
  xsd__unsignedLong_ cnt_packets_outgoing;
  xsd__unsignedLong_ cnt_packets_disordered;
  xsd__unsignedLong_ cnt_packets_too_late;
  xsd__unsignedLong_ cnt_packets_missing;
  xsd__unsignedLong_ cnt_packets_recovered;
  xsd__unsignedLong_ cnt_packets_dropped;
  xsd__unsignedLong_ val_avg_jitter;
  xsd__unsignedLong_ val_max_jitter;
  xsd__unsignedLong_ time_avg_buffer_content;
  xsd__unsignedLong_ time_max_buffer_content;
  xsd__unsignedLong_ inactive_count;
  char *opt_info_str;
};

struct ns__nubra_lastaudiodevresponse_t {
  int isTransactionValid;
  int isDevicesValid;
  int inputInterfaceIndex;
  char *inputHostApiName;
  char *inputDeviceLabel;
  int inputNbrPorts;
  int outputInterfaceIndex;
  char *outputHostApiName;
  char *outputDeviceLabel;
  int outputNbrPorts;
  char *opt_info_str;
};

// Declared with the contract; no operation answers with it.
struct ns__nubra_defaultresponse_t {
  int responsestatus;
  char *opt_info_str;
};

// One file: a DIME attachment when id (or type) is set, else base64 content.
// While streaming, __ptr is a stream handle rather than the bytes.
struct ns__nubra_data_t {
  // gSOAP recognises an attachment type by this exact set of members, __ptr and __size first, then
  // id, type and options. Renaming or reordering them turns the struct into ordinary data.
  unsigned char *__ptr;
  // A signed int, so one file can hold at most 2147483647 bytes.
  int __size;
  char *id;
  char *type;
  // DIME options are binary, with a two-byte type and a two-byte length before the data, so they
  // may hold zero bytes and cannot be measured or copied as a C string.
  char *options;
};

struct ns__nubra_arrayofdata_t {
  int __size;
  struct ns__nubra_data_t *item;
};

struct ns__nubra_arrayofname_t {
  int __size;
  // An array of __size string pointers; the strings are separate allocations in the gSOAP context.
  char **item;
};

struct ns__nubra_softwarefile_t {
  char *filename;
  char *version;
  int isCompatible;
};

struct ns__nubra_arraysoftware_t {
  int __size;
  struct ns__nubra_softwarefile_t *item;
};

// The wrapper is needed because soapcpp2 takes a struct passed as the last parameter for the
// response element itself. With it the file becomes the member "image"; without it the members of
// the data struct would be the response.
struct ns__nubra_getImageResponse {
  struct ns__nubra_data_t image;
};

struct ns__nubra_getSoftwareFileResponse {
  struct ns__nubra_data_t software;
};

// The 29 operations, in the order the dispatcher tries them.
int ns__nubra_getversion(char *accessToken, struct ns__nubra_versionresponse_t *response);
// In each prototype the last parameter is the output and those before it are the request. The int
// returned is the gSOAP status, 0 for success, and is not sent as a result value.
int ns__nubra_getstatus(char *accessToken, struct ns__nubra_statusresponse_t *response);
int ns__nubra_getstatuswithsequence(char *accessToken, struct ns__nubra_statuswithsequenceresponse_t *response);
int ns__nubra_getinterfaceinformation(char *accessToken, int transactNbr, int interfaceIndex,
                                      struct ns__nubra_intinforesponse_t *response);
int ns__nubra_createconnection(char *accessToken, char *loginName, char *loginPassword, char *loginServerAddress,
                               int loginServerPort, char *mediaServerAddress, int mediaServerPort, char *opt_info_str,
                               struct ns__nubra_createconnectionresponse_t *response);
// userId is the 32-bit form although its wire type is the same as that of a conference id, so a
// value above 4294967295 is refused here.
int ns__nubra_createconnection_no_auth(char *accessToken, char *userName, xsd__unsignedLong_ userId,
                                       char *mediaServerAddress, int mediaServerPort, char *opt_info_str,
                                       struct ns__nubra_createconnectionresponse_t *response);
int ns__nubra_updatechannel(char *accessToken, int transactNbr, int conId, int interfaceIndex, int bAttach,
                            int portIndex, int direction, int volume, char *opt_info_str,
                            struct ns__nubra_updatechannelresponse_t *response);
// A single output pointer needs no struct of its own: soapcpp2 generates the response type with
// one element, "result". That value is separate from the status the function returns.
int ns__nubra_destroyconnection(char *accessToken, int conId, int *result);
int ns__nubra_destroyallconnections(char *accessToken, int *result);
int ns__nubra_getconnectionstatus(char *accessToken, int conId, struct ns__nubra_connectionstatusresponse_t *response);
int ns__nubra_getallconnectionstatus(char *accessToken, struct ns__nubra_arrayconnectionstatusresponse_t *response);
// The missing trailing underscore in the type of conferenceId selects 64 bits. Both typedefs give
// the same wire type, so a mix-up would show up only once an id exceeds 32 bits.
int ns__nubra_updateconference(char *accessToken, int conId, xsd__unsignedLong conferenceId, int permissions,
                               char *opt_info_str, struct ns__nubra_updateconferenceresponse_t *response);
int ns__nubra_identifyport(char *accessToken, int transactNbr, int interfaceIndex, int portIndex, int direction,
                           int option, struct ns__nubra_identifyportresponse_t *response);
int ns__nubra_getconferencestatus(char *accessToken, int conId, xsd__unsignedLong conferenceId,
                                  struct ns__nubra_conferencestatusresponse_t *response);
int ns__nubra_stoptrunkhost(char *accessToken, int *result);
int ns__nubra_getstatistics(char *accessToken, int conId, struct ns__nubra_statisticresponse_t *response);
int ns__nubra_getlastaudiodeviceselection(char *accessToken, int transactNbr,
                                          struct ns__nubra_lastaudiodevresponse_t *response);
// The generated stub takes these arguments by position and nearly all are integers, so the
// compiler does not notice two that are swapped. An unsigned short ends at 65535: a sampling rate
// of 48000 fits, 96000 would be refused.
int ns__nubra_setconfiguration(char *accessToken, char *master_display_name, xsd__unsignedLong_ master_id,
                               unsigned short encryption_mode, unsigned short frame_duration_in_ms,
                               unsigned short min_jitter_in_ms, unsigned short expected_jitter_in_ms,
                               unsigned short max_jitter_buffer_size_in_ms,
                               unsigned short jitter_buffer_reduce_waiting_period,
                               int jitter_buffer_delete_on_reduce_enable, unsigned short codec_family,
                               unsigned short sampling_rate_in_hz, unsigned short redundancy_level,
                               unsigned short silence_suppression_enable, int auto_gain_control_enable,
                               int noise_filtering_enable, int echo_cancellation_enable, int *result);
int ns__nubra_killself(char *accessToken, int *result);
// The gains are signed 16-bit values, so -6 is as valid on the wire as 6.
int ns__nubra_setaudiogains(char *accessToken, int conId, short input_gain_in_db, short output_gain_in_db,
                            int *result);
int ns__nubra_setglobalconfiguration(char *accessToken, char *config_str, int *result);
int ns__nubra_getglobalconfiguration(char *accessToken, char *key, char **result_value);
// The answer is one string, not an array type, so the contract does not describe how the
// connections are laid out within it.
int ns__nubra_getallconnections(char *accessToken, char **list_of_connections);
int ns__nubra_command(char *accessToken, int command, char *param, int *result);
int ns__nubra_putData(struct ns__nubra_arrayofdata_t *data, struct ns__nubra_arrayofname_t *response);
// The mirror of putData: names go in and files come back, using the same two array types with
// their roles exchanged.
int ns__nubra_getData(struct ns__nubra_arrayofname_t *names, struct ns__nubra_arrayofdata_t *response);
int ns__nubra_getImage(char *name, struct ns__nubra_getImageResponse *response);
int ns__nubra_getSoftwareFile(char *name, struct ns__nubra_getSoftwareFileResponse *response);
int ns__nubra_getAvailableSoftware(char *mySoftwareVersion, struct ns__nubra_arraysoftware_t *response);
