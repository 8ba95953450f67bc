/* The port between this host and the embedded PAYG engine.
 *
 * The engine is a plain C library: the payg_ functions are its entry points,
 * the prod_ functions are the host functions it requires (implemented by the
 * glue, glue.cpp).  Nothing here depends on GLib, so a vendor's engine built
 * against this header links in place of the bundled stand-in engine.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every serial message in either direction, and of the buffer
 * payg_interrupts_uart_handle_rx_message reads. */
#define PAYG_UART_MESSAGE_SIZE 36

/* Non-volatile block record: 8 bytes whose layout belongs to the engine. The
 * host treats them as opaque and copies them whole. */
#define ANGAZA_PAYG_NV_BLOCK_SIZE 8
#define ANGAZA_PAYG_NV_BLOCK_ID_MAX 31

typedef struct payg_nv_block
{
  uint8_t bytes[ANGAZA_PAYG_NV_BLOCK_SIZE];
} payg_nv_block_t;

/* Engine state codes: 0 to 2 provisioned, 3 not provisioned yet. */
#define PAYG_STATE_NOT_PROVISIONED 3u

/* Engine entry points. */
void payg_all_init (void);
void payg_all_deinit (void);
uint32_t payg_all_process (uint32_t seconds_elapsed);
void payg_interrupts_uart_handle_rx_message (const uint8_t *message);
uint32_t payg_state_get_current (void);
uint32_t payg_diag_get_payg_identity_le (void);
uint8_t payg_nv_block_id (const payg_nv_block_t *block);
bool payg_nv_block_is_valid (const payg_nv_block_t *block);
bool payg_get_legacy_mode (void);

/* Host functions the engine calls. */
int prod_mainloop_request_processing (void);
int prod_feedback_start (unsigned int script);
void prod_feedback_handle_state_change (void);
bool prod_uart_send_message (const uint8_t *data, uint16_t length);
int prod_nv_write (const payg_nv_block_t *blocks, uint8_t count);
int prod_nv_read (uint8_t block_id, payg_nv_block_t *block);

#ifdef __cplusplus
}
#endif
