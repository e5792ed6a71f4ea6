SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET client_min_messages = warning;
SET row_security = off;

CREATE SCHEMA IF NOT EXISTS public;
COMMENT ON SCHEMA public IS 'standard public schema';

CREATE EXTENSION IF NOT EXISTS plpgsql WITH SCHEMA pg_catalog;
COMMENT ON EXTENSION plpgsql IS 'PL/pgSQL procedural language';

CREATE EXTENSION IF NOT EXISTS "uuid-ossp" WITH SCHEMA public;
COMMENT ON EXTENSION "uuid-ossp" IS 'generate universally unique identifiers (UUIDs)';

SET default_tablespace = '';
SET default_with_oids = false;

CREATE TABLE public.cards (
    id uuid DEFAULT public.uuid_generate_v4() NOT NULL,
    name character varying(1024) DEFAULT ''::character varying NOT NULL,
    cmc double precision DEFAULT 0 NOT NULL,
    mana_cost character varying(64) DEFAULT ''::character varying NOT NULL,
    "text" character varying(2048) DEFAULT ''::character varying NOT NULL,
    layout character varying(32) DEFAULT ''::character varying NOT NULL,
    image_url character varying(1024) DEFAULT ''::character varying NOT NULL,
    loyalty character varying(32) DEFAULT ''::character varying NOT NULL,
    "type" character varying(128) DEFAULT ''::character varying NOT NULL,
    "number" character varying(32) DEFAULT ''::character varying NOT NULL,
    power character varying(32) DEFAULT ''::character varying NOT NULL,
    toughness character varying(32) DEFAULT ''::character varying NOT NULL,
    "set" character varying(32) DEFAULT ''::character varying NOT NULL,
    "names" text[] DEFAULT '{}'::text[] NOT NULL,
    colors text[] DEFAULT '{}'::text[] NOT NULL,
    color_identity text[] DEFAULT '{}'::text[] NOT NULL,
    types text[] DEFAULT '{}'::text[] NOT NULL,
    supertypes text[] DEFAULT '{}'::text[] NOT NULL,
    subtypes text[] DEFAULT '{}'::text[] NOT NULL
);

CREATE TABLE public.sets (
    code character varying(32) NOT NULL,
    name character varying(128) NOT NULL,
    release_date date
);

CREATE TABLE public.version_ctrl (
    "version" integer DEFAULT 0 NOT NULL,
    str character varying(4096) DEFAULT ''::character varying NOT NULL,
    ctime timestamp with time zone DEFAULT now() NOT NULL
);

ALTER TABLE ONLY public.cards
    ADD CONSTRAINT cards_pk PRIMARY KEY (id);

ALTER TABLE ONLY public.sets
    ADD CONSTRAINT sets_pk PRIMARY KEY (code);
