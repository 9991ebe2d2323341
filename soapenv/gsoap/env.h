// The SOAP environment shared by every service of the process: the header,
// fault and detail records with their serializers and the runtime's global
// element functions. It is generated once (soapcpp2 -penv) into the soapenv
// library; each service is generated in its own C++ namespace without these.
