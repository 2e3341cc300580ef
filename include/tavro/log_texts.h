/* The driver's log lines that a host may recognise: the module writes them
 * with these texts, and the host library matches them with the same ones.
 * Every other line is for people and may change. */
#ifndef TAVRO_LOG_TEXTS_H
#define TAVRO_LOG_TEXTS_H

/* After a ColdStart, with the instance number: the model the initialisation
 * file gave the instance. */
#define KOV_TEXT_MODEL_PS32 "TAVRO> KOV %u is PS32 plc"
#define KOV_TEXT_MODEL_PS306_PS316 "TAVRO> KOV %u is PS306 or PS316 plc"

/* After a ColdStart whose initialisation files named no model for the
 * instance: the driver works with a PS32. */
#define KOV_TEXT_DEFAULT_MODEL "TAVRO> ReadInitFile() default plc = PS32 used"

/* In the line of every failed exchange of a data command (an attempt), before
 * the attempt's number, and in no other line: "... error receiving data,
 * retry 2 'MW12'", "... write not allowed retry 1, nack code ...". */
#define KOV_TEXT_RETRY " retry "

/* In the line with which a data command ends in failure, before its result. */
#define KOV_TEXT_RESULT "ret val is"

/* A bit write whose read of the byte failed. */
#define KOV_TEXT_RMW_READ_FAILED "SingleRead for read-modify-write failed"

#endif /* TAVRO_LOG_TEXTS_H */
