// A hook that one library the agent loads looks up in the executable.
//
// libcurl links libldap and librtmp, and both link GnuTLS, so GnuTLS is in
// every agent process although nothing the agent does goes through it: its
// transfers are HTTP and HTTPS over OpenSSL, and it never asks libcurl for
// LDAP or RTMP. On load GnuTLS initialises itself all the same (its random
// generator, its algorithms, its system configuration, p11-kit), which keeps
// about 0.7 MB of GnuTLS's, p11-kit's and nettle's pages resident for the
// life of the daemon. GnuTLS leaves that implicit initialisation out when
// the program defines this function and it answers non-zero; libldap and
// librtmp call gnutls_global_init themselves before they use GnuTLS, so a
// use of it would still find it initialised.
//
// The executable exports the symbol (see CMakeLists.txt), so that GnuTLS's
// call binds to it.
extern "C" __attribute__((used, visibility("default"))) int _gnutls_global_init_skip(void) { return 1; }
