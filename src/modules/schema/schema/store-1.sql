-- The durable store of webhook events (events.store: database), versioned apart from the
-- schema in public.event_store_version, so that version_ctrl keeps the schema's versions alone.

CREATE TABLE public.event_store_version (
    "version" integer NOT NULL,
    str text NOT NULL,
    ctime timestamp with time zone DEFAULT now() NOT NULL,
    CONSTRAINT event_store_version_pk PRIMARY KEY ("version")
);

-- Every stored event's key, from its insert until keep_hours after it was handled: the one
-- unique index that tells a repeat. handled_at is null until the event is handled; it is in no
-- index, and each page keeps room, so that marking a key handled rewrites the row in its page
-- and touches no index.
CREATE TABLE public.event_keys (
    destination text NOT NULL,
    event_id text NOT NULL,
    received_at timestamp with time zone NOT NULL,
    handled_at timestamp with time zone,
    CONSTRAINT event_keys_pk PRIMARY KEY (destination, event_id)
) WITH (fillfactor = 80);
-- For the trim of the keys handled more than keep_hours ago, oldest first, in small batches: an
-- event is handled after it was received, so the old handled keys are among the old received.
CREATE INDEX event_keys_received_at ON public.event_keys (received_at);

-- The events not handled yet, each with its JSON as it came in the body (bytes: jsonb refuses
-- \u0000, and text what is not UTF-8), its place in that body, its owner and its runs so far.
-- A row goes once its event is handled, so the table holds only the work in progress; one set
-- aside after its last run stays, with failed_at.
CREATE TABLE public.event_queue (
    destination text NOT NULL,
    event_id text NOT NULL,
    "position" integer NOT NULL,
    body bytea NOT NULL,
    received_at timestamp with time zone NOT NULL,
    owner uuid NOT NULL,
    runs integer DEFAULT 0 NOT NULL,
    failed_at timestamp with time zone,
    CONSTRAINT event_queue_pk PRIMARY KEY (destination, event_id)
) WITH (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 10000,
        autovacuum_vacuum_insert_scale_factor = 0, autovacuum_vacuum_insert_threshold = 10000,
        autovacuum_vacuum_cost_delay = 0);
-- Every event goes through it once, in and out: vacuumed after a fixed number of rows instead of
-- a share of the table, so that the dead rows of the churn are soon room for new ones. Its key
-- is its one index: the claims read the whole table, which holds only the work in progress.

-- One row per running process, not per event, renewed with clock_timestamp(): an owner that
-- has not renewed within its lease has died, and its unfinished events may be claimed.
CREATE TABLE public.event_owners (
    owner uuid NOT NULL,
    renewed_at timestamp with time zone DEFAULT clock_timestamp() NOT NULL,
    CONSTRAINT event_owners_pk PRIMARY KEY (owner)
);
