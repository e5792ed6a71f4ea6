ALTER TABLE public.cards
    ADD COLUMN tcgplayerid integer DEFAULT -1 NOT NULL;

ALTER TABLE public.sets
    ADD COLUMN tcgplayerid integer DEFAULT -1 NOT NULL;
