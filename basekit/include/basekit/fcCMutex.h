/* C-callable recursive mutex of the foundation library.
 * Usable from plain C code: the handle is opaque. */
#ifndef BASEKIT_FCCMUTEX_H
#define BASEKIT_FCCMUTEX_H

#include <ptlib/threadsafety.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TSA_CAPABILITY("mutex") fc_c_mutex fc_c_mutex_t;

/* Creates an unowned recursive mutex; null when it cannot be allocated. */
fc_c_mutex_t* fc_c_mutex_create(void);
/* Waits without time limit for ownership; 0, or -1 for a null handle. */
int fc_c_mutex_lock(fc_c_mutex_t* handle) TSA_ACQUIRE(*handle);
/* Releases one ownership; 0, or -1 for a null handle. */
int fc_c_mutex_unlock(fc_c_mutex_t* handle) TSA_RELEASE(*handle);
/* Destroys the mutex and frees the handle; 0, or -1 for a null handle. */
int fc_c_mutex_destroy(fc_c_mutex_t* handle);

#ifdef __cplusplus
}
#endif

#endif
