/* Halvex Scheduler database: tables, key sequences and code-table rows.
   Run by isql after CREATE DATABASE ... DEFAULT CHARACTER SET UTF8 (scripts/make-database).

   Keys: programs insert -1 (or NULL); a BEFORE INSERT trigger replaces it by the next
   value of the table's own sequence, so keys are positive and always ascending.
   No foreign keys: the programs delete dependent rows themselves, and a schedule that
   names a user or group that is gone simply reaches nobody. */

CREATE TABLE USER_TBL (
    USERID      INTEGER      NOT NULL,
    FIRSTNAME   VARCHAR(40)  NOT NULL,
    LASTNAME    VARCHAR(40)  NOT NULL,
    TITLE       VARCHAR(3),
    COMPANY     VARCHAR(200),
    /* Text, not a number: leading zeros and country codes must survive. */
    SMSNUMBER   VARCHAR(20)  NOT NULL,
    REMARKS1    VARCHAR(255),
    REMARKS2    VARCHAR(255),
    REMARKS3    VARCHAR(255),
    /* The phone the number reaches, as the shared same-phone rule writes it (E.164 where
       it parses), so a search finds "07700 900003" and "+447700900003" alike. Filled by
       the console; NULL until then (see USER_TBL_NUMBERKEY). */
    NUMBERKEY   VARCHAR(40),
    CONSTRAINT PK_USER_TBL PRIMARY KEY (USERID),
    CONSTRAINT CK_USER_TBL_SMSNUMBER CHECK (
        CHAR_LENGTH(SMSNUMBER) BETWEEN 3 AND 20 AND SMSNUMBER SIMILAR TO '[+]?[0-9]+')
);

CREATE INDEX IX_USER_TBL_NUMBERKEY ON USER_TBL (NUMBERKEY);

/* The region national numbers were read in when the NUMBERKEYs were made (one row):
   after the installation's Region changes, the console makes every key again. */
CREATE TABLE NUMBERKEYREGION (
    ONLYROW     SMALLINT     NOT NULL,
    REGION      VARCHAR(8)   NOT NULL,
    CONSTRAINT PK_NUMBERKEYREGION PRIMARY KEY (ONLYROW)
);

CREATE TABLE GROUP_TBL (
    GROUPID     INTEGER      NOT NULL,
    GROUPNAME   VARCHAR(40),
    CONSTRAINT PK_GROUP_TBL PRIMARY KEY (GROUPID)
);

CREATE TABLE GROUPMEMBERS (
    GROUPID     INTEGER      NOT NULL,
    USERID      INTEGER      NOT NULL,
    CONSTRAINT PK_GROUPMEMBERS PRIMARY KEY (GROUPID, USERID)
);
/* A page of the Users tab reads its users' groups by user. */
CREATE INDEX IX_GROUPMEMBERS_USER ON GROUPMEMBERS (USERID);

CREATE TABLE DATEFIELDS (
    FIELDID     INTEGER      NOT NULL,
    FIELDNAME   VARCHAR(50),
    FIELDTYPE   INTEGER,
    CONSTRAINT PK_DATEFIELDS PRIMARY KEY (FIELDID)
);

CREATE TABLE DATETYPE (
    DATETYPEID  INTEGER      NOT NULL,
    TYPENAME    VARCHAR(50),
    CONSTRAINT PK_DATETYPE PRIMARY KEY (DATETYPEID)
);

CREATE TABLE USERDATEVALUE (
    FIELDID     INTEGER      NOT NULL,
    USERID      INTEGER      NOT NULL,
    DATEVALUE   DATE,
    CONSTRAINT PK_USERDATEVALUE PRIMARY KEY (USERID, FIELDID)
);

CREATE TABLE SCHEDULEFREQ (
    FREQID      INTEGER      NOT NULL,
    FREQNAME    VARCHAR(40),
    CONSTRAINT PK_SCHEDULEFREQ PRIMARY KEY (FREQID)
);

CREATE TABLE SCHEDULES (
    SCHEDULEID      INTEGER        NOT NULL,
    SNAME           VARCHAR(100)   NOT NULL,
    STARTDATE       DATE,
    EVENTID         INTEGER,
    RECURRANCE      INTEGER,
    ENDDATE         DATE,
    SCHEDULEDHOUR   NUMERIC(15,0)  NOT NULL,
    SCHEDULEDMINUTE NUMERIC(15,0)  NOT NULL,
    SMSMESSAGE      VARCHAR(255),
    GROUPID         INTEGER,
    USERID          INTEGER,
    CONSTRAINT PK_SCHEDULES PRIMARY KEY (SCHEDULEID)
);

CREATE TABLE SMSQUEUE (
    QUEUEID     INTEGER      NOT NULL,
    SMSNUMBER   VARCHAR(20)  NOT NULL,
    SMSMESSAGE1 VARCHAR(255),
    SMSMESSAGE2 VARCHAR(255),
    /* The engine's own: where the message came from, for its history, and its
       retries after a temporary refusal (none yet: ATTEMPTS 0, NEXTTRY NULL). */
    SCHEDULEID  INTEGER,
    USERID      INTEGER,
    QUEUEDAT    TIMESTAMP,
    ATTEMPTS    INTEGER      DEFAULT 0 NOT NULL,
    NEXTTRY     TIMESTAMP,
    LASTERROR   VARCHAR(255),
    /* Runs in a row in which handing this message over was followed by a refusal of
       the modem as a whole or a lost line: at three it fails, so it never holds up
       the queue. */
    STALLS      INTEGER      DEFAULT 0 NOT NULL,
    CONSTRAINT PK_SMSQUEUE PRIMARY KEY (QUEUEID)
);

/* The engine's own bookkeeping: how many parts of a long queued text the modem has
   taken, so that sending resumes after them. Goes with its queue row. */
CREATE TABLE SMSQUEUEPARTS (
    QUEUEID     INTEGER      NOT NULL,
    PARTSSENT   INTEGER      NOT NULL,
    CONSTRAINT PK_SMSQUEUEPARTS PRIMARY KEY (QUEUEID),
    CONSTRAINT FK_SMSQUEUEPARTS FOREIGN KEY (QUEUEID) REFERENCES SMSQUEUE (QUEUEID) ON DELETE CASCADE
);

/* Every message that has left the queue, under the key it had there: sent (and,
   with status reports, delivered or not), failed for good, or expired. Pruned
   after [Engine] HistoryDays. STATUS is one of 'sent', 'delivery pending',
   'delivered', 'delivery failed', 'failed', 'expired'. */
CREATE TABLE SMSHISTORY (
    QUEUEID     INTEGER      NOT NULL,
    SCHEDULEID  INTEGER,
    USERID      INTEGER,
    SMSNUMBER   VARCHAR(20)  NOT NULL,
    SMSTEXT     VARCHAR(510),
    PARTS       INTEGER      NOT NULL,
    QUEUEDAT    TIMESTAMP,
    SENTAT      TIMESTAMP,
    FINISHEDAT  TIMESTAMP    NOT NULL,
    STATUS      VARCHAR(20)  NOT NULL,
    DETAIL      VARCHAR(255),
    DELIVEREDAT TIMESTAMP,
    CONSTRAINT PK_SMSHISTORY PRIMARY KEY (QUEUEID)
);
CREATE INDEX IX_SMSHISTORY_FINISHED ON SMSHISTORY (FINISHEDAT);
CREATE INDEX IX_SMSHISTORY_STATUS ON SMSHISTORY (STATUS, SENTAT);

/* Each part the modem accepted, with the reference its status report will carry
   (TP-MR, 0..255, reused as it wraps) and the last status reported (TP-ST). */
CREATE TABLE SMSPARTS (
    QUEUEID     INTEGER      NOT NULL,
    PART        INTEGER      NOT NULL,
    MODEMREF    INTEGER      NOT NULL,
    SMSNUMBER   VARCHAR(20)  NOT NULL,
    SENTAT      TIMESTAMP    NOT NULL,
    REPORT      INTEGER,
    REPORTEDAT  TIMESTAMP,
    /* The port of the modem that sent it ("COM4"): its reports carry references
       of that modem's own count. NULL for parts sent before there were several,
       all by COM3. */
    MODEM       VARCHAR(20),
    CONSTRAINT PK_SMSPARTS PRIMARY KEY (QUEUEID, PART)
);
CREATE INDEX IX_SMSPARTS_REFERENCE ON SMSPARTS (MODEMREF, SENTAT);

/* Status reports that matched nothing sent: kept as they came, never guessed. */
CREATE TABLE SMSREPORTS (
    REPORTID    INTEGER      NOT NULL,
    RECEIVEDAT  TIMESTAMP    NOT NULL,
    MODEMREF    INTEGER,
    SMSNUMBER   VARCHAR(40),
    STATUS      INTEGER,
    RAW         VARCHAR(1024),
    /* The port of the modem it came from: a report that came before its part was
       written is matched once the part is, among that modem's parts only. */
    MODEM       VARCHAR(20),
    CONSTRAINT PK_SMSREPORTS PRIMARY KEY (REPORTID)
);
CREATE INDEX IX_SMSREPORTS_REFERENCE ON SMSREPORTS (MODEMREF);

CREATE INDEX IX_SMSHISTORY_USER ON SMSHISTORY (USERID);
/* The Sent tab finds a phone by its number in each form it can be written in. */
CREATE INDEX IX_SMSHISTORY_NUMBER ON SMSHISTORY (SMSNUMBER);
CREATE INDEX IX_SMSHISTORY_SCHEDULE ON SMSHISTORY (SCHEDULEID);
/* The console reads the history newest first, a page at a time. */
CREATE DESCENDING INDEX IX_SMSHISTORY_NEWEST ON SMSHISTORY (FINISHEDAT, QUEUEID);

/* Messages the modem received, each joined from its parts. SMSNUMBER is the sender as
   the network gave it ("+447700900123", or a name such as "BANK"); USERID the user
   with that number when it came, if any; SENTAT the sender's centre time stamp.
   OPTCHANGE is 'opt-out' or 'opt-in' when the text changed the opt-out list. A
   message that could not be read keeps its parts' PDUs in RAWPDU and says why in NOTE;
   so does one whose parts never all came. */
CREATE TABLE SMSINBOX (
    INBOXID     INTEGER      NOT NULL,
    SMSNUMBER   VARCHAR(40)  NOT NULL,
    USERID      INTEGER,
    SMSTEXT     VARCHAR(8000),
    SENTAT      TIMESTAMP,
    RECEIVEDAT  TIMESTAMP    NOT NULL,
    PARTS       INTEGER      NOT NULL,
    OPTCHANGE   VARCHAR(10),
    ISREAD      SMALLINT     DEFAULT 0 NOT NULL,
    NOTE        VARCHAR(255),
    RAWPDU      VARCHAR(8000) CHARACTER SET ASCII,
    CONSTRAINT PK_SMSINBOX PRIMARY KEY (INBOXID)
);
CREATE DESCENDING INDEX IX_SMSINBOX_RECEIVED ON SMSINBOX (RECEIVEDAT);
CREATE DESCENDING INDEX IX_SMSINBOX_NEWEST ON SMSINBOX (RECEIVEDAT, INBOXID);

/* Every part read from the modem, under a digest of its PDU, so that a part read twice
   (the engine stopped between committing it and deleting it from the modem) is known
   and stored once. INBOXID is the message it became part of; NULL while it waits for
   the other parts. */
CREATE TABLE SMSINBOXPARTS (
    DIGEST      VARCHAR(40)  CHARACTER SET ASCII NOT NULL,
    SMSNUMBER   VARCHAR(40)  NOT NULL,
    CONCATREF   INTEGER,
    PARTCOUNT   INTEGER      NOT NULL,
    PARTNO      INTEGER      NOT NULL,
    RECEIVEDAT  TIMESTAMP    NOT NULL,
    PDU         VARCHAR(600) CHARACTER SET ASCII NOT NULL,
    INBOXID     INTEGER,
    CONSTRAINT PK_SMSINBOXPARTS PRIMARY KEY (DIGEST)
);
CREATE INDEX IX_SMSINBOXPARTS_MESSAGE ON SMSINBOXPARTS (INBOXID, SMSNUMBER, CONCATREF);

/* Numbers whose owner texted an opt-out word: nothing is queued for them until they
   text an opt-in word or the operator clears them. Keyed by the number as it came
   (see numberKey), not by user, so it outlives deleting and re-importing the user. */
CREATE TABLE OPTOUT (
    NUMBERKEY   VARCHAR(40)  NOT NULL,
    OPTEDOUTAT  TIMESTAMP    NOT NULL,
    INBOXID     INTEGER,
    CONSTRAINT PK_OPTOUT PRIMARY KEY (NUMBERKEY)
);

/* The engine's own bookkeeping: the last minute whose schedules have been evaluated.
   It is written in the same transaction as that minute's queued messages, so no
   minute is evaluated twice, not even across a restart, and none is silently missed. */
CREATE TABLE ENGINESTATE (
    STATEID     INTEGER      NOT NULL,
    LASTMINUTE  TIMESTAMP,
    /* A digest of the PIN the SIM refused, so that it is never tried again (three
       wrong ones lock the SIM); never the PIN itself. */
    REFUSEDPIN  VARCHAR(64),
    /* Which engine evaluates the schedules, when several share the database, and
       until when (the server's clock) it holds that duty unless it renews it. */
    EVALUATOR   VARCHAR(64),
    EVALUATORUNTIL TIMESTAMP,
    /* The engine that wrote LASTMINUTE: only that engine moves it back (its clock
       was once far ahead), so a minute another engine queued is never queued again. */
    LASTMINUTEBY VARCHAR(64),
    CONSTRAINT PK_ENGINESTATE PRIMARY KEY (STATEID)
);

/* Queue rows an engine has taken to send, beside the queue so that a claim never
   waits on a lock held on the queue row itself. A claim lapses at UNTIL (the
   server's clock); once HANDEDAT is set a modem has the text, and the claim's
   engine alone knows its outcome. */
CREATE TABLE SMSCLAIMS (
    QUEUEID     INTEGER      NOT NULL,
    TOKEN       VARCHAR(64)  NOT NULL,
    UNTIL       TIMESTAMP    NOT NULL,
    HANDEDAT    TIMESTAMP,
    MODEM       VARCHAR(20),
    CONSTRAINT PK_SMSCLAIMS PRIMARY KEY (QUEUEID)
);
CREATE INDEX IX_SMSCLAIMS_TOKEN ON SMSCLAIMS (TOKEN);

CREATE SEQUENCE SEQ_USER_TBL;
CREATE SEQUENCE SEQ_GROUP_TBL;
CREATE SEQUENCE SEQ_DATEFIELDS;
CREATE SEQUENCE SEQ_SCHEDULES;
CREATE SEQUENCE SEQ_SMSQUEUE;
CREATE SEQUENCE SEQ_SMSREPORTS;
CREATE SEQUENCE SEQ_SMSINBOX;
/* Moves on every change to what decides who a schedule addresses and what they are
   sent; the console's Upcoming tab reads its people again only when it has moved. */
CREATE SEQUENCE SEQ_PEOPLE_CHANGED;

SET TERM ^ ;

CREATE TRIGGER USER_TBL_KEY FOR USER_TBL ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
    IF (NEW.USERID IS NULL OR NEW.USERID <= 0) THEN NEW.USERID = NEXT VALUE FOR SEQ_USER_TBL;
END^

/* A number changed by a writer that does not know the key loses its key rather than
   keep a wrong one; the console fills missing keys. */
CREATE TRIGGER USER_TBL_NUMBERKEY FOR USER_TBL ACTIVE BEFORE UPDATE POSITION 0 AS
BEGIN
    IF (NEW.SMSNUMBER IS DISTINCT FROM OLD.SMSNUMBER AND NEW.NUMBERKEY IS NOT DISTINCT FROM OLD.NUMBERKEY) THEN
        NEW.NUMBERKEY = NULL;
END^

CREATE TRIGGER GROUP_TBL_KEY FOR GROUP_TBL ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
    IF (NEW.GROUPID IS NULL OR NEW.GROUPID <= 0) THEN NEW.GROUPID = NEXT VALUE FOR SEQ_GROUP_TBL;
END^

CREATE TRIGGER DATEFIELDS_KEY FOR DATEFIELDS ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
    IF (NEW.FIELDID IS NULL OR NEW.FIELDID <= 0) THEN NEW.FIELDID = NEXT VALUE FOR SEQ_DATEFIELDS;
END^

CREATE TRIGGER SCHEDULES_KEY FOR SCHEDULES ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
    IF (NEW.SCHEDULEID IS NULL OR NEW.SCHEDULEID <= 0) THEN NEW.SCHEDULEID = NEXT VALUE FOR SEQ_SCHEDULES;
END^

CREATE TRIGGER SMSQUEUE_KEY FOR SMSQUEUE ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
    IF (NEW.QUEUEID IS NULL OR NEW.QUEUEID <= 0) THEN NEW.QUEUEID = NEXT VALUE FOR SEQ_SMSQUEUE;
END^

CREATE TRIGGER SMSREPORTS_KEY FOR SMSREPORTS ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
    IF (NEW.REPORTID IS NULL OR NEW.REPORTID <= 0) THEN NEW.REPORTID = NEXT VALUE FOR SEQ_SMSREPORTS;
END^

CREATE TRIGGER SMSINBOX_KEY FOR SMSINBOX ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
    IF (NEW.INBOXID IS NULL OR NEW.INBOXID <= 0) THEN NEW.INBOXID = NEXT VALUE FOR SEQ_SMSINBOX;
END^

/* The people a schedule addresses: every writer moves the counter at its transaction's
   first change and again as it commits, so that a reader who counted while a change
   was still uncommitted sees the counter move once the change can be seen. Once per
   transaction is enough, and keeps an import's many rows cheap. */
CREATE TRIGGER USER_TBL_PEOPLE_CHANGED FOR USER_TBL ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 10 AS
DECLARE N BIGINT;
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NULL) THEN
    BEGIN
        N = GEN_ID(SEQ_PEOPLE_CHANGED, 1);
        N = RDB$SET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED', 1);
    END
END^

CREATE TRIGGER GROUPMEMBERS_PEOPLE_CHANGED FOR GROUPMEMBERS ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 10 AS
DECLARE N BIGINT;
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NULL) THEN
    BEGIN
        N = GEN_ID(SEQ_PEOPLE_CHANGED, 1);
        N = RDB$SET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED', 1);
    END
END^

CREATE TRIGGER USERDATEVALUE_PEOPLE_CHANGED FOR USERDATEVALUE ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 10 AS
DECLARE N BIGINT;
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NULL) THEN
    BEGIN
        N = GEN_ID(SEQ_PEOPLE_CHANGED, 1);
        N = RDB$SET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED', 1);
    END
END^

CREATE TRIGGER OPTOUT_PEOPLE_CHANGED FOR OPTOUT ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 10 AS
DECLARE N BIGINT;
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NULL) THEN
    BEGIN
        N = GEN_ID(SEQ_PEOPLE_CHANGED, 1);
        N = RDB$SET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED', 1);
    END
END^

CREATE TRIGGER SCHEDULES_PEOPLE_CHANGED FOR SCHEDULES ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 10 AS
DECLARE N BIGINT;
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NULL) THEN
    BEGIN
        N = GEN_ID(SEQ_PEOPLE_CHANGED, 1);
        N = RDB$SET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED', 1);
    END
END^

CREATE TRIGGER PEOPLE_CHANGED_AT_COMMIT ACTIVE ON TRANSACTION COMMIT POSITION 10 AS
DECLARE N BIGINT;
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NOT NULL) THEN
        N = GEN_ID(SEQ_PEOPLE_CHANGED, 1);
END^

SET TERM ; ^

/* The counter's triggers may move it whoever writes: the installation's account is
   granted each sequence, but a database made before the counter may not have been. */
GRANT USAGE ON SEQUENCE SEQ_PEOPLE_CHANGED TO TRIGGER USER_TBL_PEOPLE_CHANGED;
GRANT USAGE ON SEQUENCE SEQ_PEOPLE_CHANGED TO TRIGGER GROUPMEMBERS_PEOPLE_CHANGED;
GRANT USAGE ON SEQUENCE SEQ_PEOPLE_CHANGED TO TRIGGER USERDATEVALUE_PEOPLE_CHANGED;
GRANT USAGE ON SEQUENCE SEQ_PEOPLE_CHANGED TO TRIGGER OPTOUT_PEOPLE_CHANGED;
GRANT USAGE ON SEQUENCE SEQ_PEOPLE_CHANGED TO TRIGGER SCHEDULES_PEOPLE_CHANGED;
GRANT USAGE ON SEQUENCE SEQ_PEOPLE_CHANGED TO TRIGGER PEOPLE_CHANGED_AT_COMMIT;

INSERT INTO ENGINESTATE (STATEID, LASTMINUTE) VALUES (1, NULL);

INSERT INTO SCHEDULEFREQ (FREQID, FREQNAME) VALUES (10, 'Daily');
INSERT INTO SCHEDULEFREQ (FREQID, FREQNAME) VALUES (30, 'Weekly');
INSERT INTO SCHEDULEFREQ (FREQID, FREQNAME) VALUES (50, 'Monthly');
INSERT INTO SCHEDULEFREQ (FREQID, FREQNAME) VALUES (70, 'Yearly');
INSERT INTO SCHEDULEFREQ (FREQID, FREQNAME) VALUES (90, 'Once');

INSERT INTO DATETYPE (DATETYPEID, TYPENAME) VALUES (10, 'Daily');
INSERT INTO DATETYPE (DATETYPEID, TYPENAME) VALUES (30, 'Weekly');
INSERT INTO DATETYPE (DATETYPEID, TYPENAME) VALUES (50, 'Monthly');
INSERT INTO DATETYPE (DATETYPEID, TYPENAME) VALUES (70, 'Yearly');
INSERT INTO DATETYPE (DATETYPEID, TYPENAME) VALUES (90, 'Once');

COMMIT;
